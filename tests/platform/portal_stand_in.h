#pragma once

// The desktop portal's file chooser as a test answers it: GTK shows its file
// choosers through org.freedesktop.portal.FileChooser when GDK_DEBUG=portals
// is set, and this stand-in, on the test's private session bus, answers
// every OpenFile (folders included) with the path the test gave, or
// dismisses it when none was given.

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace karvona::platform::testing {

class FileChooserPortalStandIn {
public:
    // Owns org.freedesktop.portal.Desktop on the bus at `address`.
    explicit FileChooserPortalStandIn(const std::string& address);
    ~FileChooserPortalStandIn();
    FileChooserPortalStandIn(const FileChooserPortalStandIn&) = delete;
    FileChooserPortalStandIn& operator=(const FileChooserPortalStandIn&) = delete;

    bool owned() const { return owned_; }
    // What every chooser is answered with; none dismisses it.
    std::optional<std::filesystem::path> answer;
    // The titles of the choosers asked for, and whether each was for a folder.
    struct Request {
        std::string title;
        bool directory = false;
    };
    std::vector<Request> requests;

private:
    static void onMethod(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, void* data);
    static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                                void* data);

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    unsigned registration_ = 0;
    unsigned ownerId_ = 0;
    bool owned_ = false;
    unsigned requestCount_ = 0;
};

}  // namespace karvona::platform::testing
