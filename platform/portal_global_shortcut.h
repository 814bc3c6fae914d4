#pragma once

#include <functional>
#include <memory>
#include <string>

#include "workspace/global_shortcut.h"

typedef struct _GDBusConnection GDBusConnection;

namespace karvona::platform {

// The global start/stop shortcut through the desktop portal's
// org.freedesktop.portal.GlobalShortcuts interface: a session created at
// start, the shortcuts the desktop already keeps for the application listed,
// and the shortcut bound only when the user asks for it (the desktop then
// asks the user to agree and to choose the keys).
class PortalGlobalShortcut : public GlobalShortcut {
public:
    struct Options {
        // Made known to the portal first, as a program outside a sandbox must.
        std::string applicationId;
        std::string shortcutId = "toggle-recording";
        // Empty: "Start or stop recording" in the user's language.
        std::string description = {};
        // In the shortcut notation the portal uses.
        std::string preferredTrigger = "CTRL+ALT+r";
    };

    // bus: the session bus, or null where there is none (the shortcut is
    // then unavailable). Nothing is asked until start().
    PortalGlobalShortcut(GDBusConnection* bus, Options options);
    ~PortalGlobalShortcut() override;
    PortalGlobalShortcut(const PortalGlobalShortcut&) = delete;
    PortalGlobalShortcut& operator=(const PortalGlobalShortcut&) = delete;

    void start();
    // The window the desktop's dialog belongs to, in the portal's notation
    // ("x11:<hex id>"); asked each time the dialog may be shown.
    void setParentWindow(std::function<std::string()> parentWindow);

    GlobalShortcutState state() const override;
    void bind() override;
    void setHandlers(std::function<void()> changed, std::function<void()> activated) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace karvona::platform
