#pragma once

#include <string>

namespace karvona {

// One message to the desktop's notification service, about something that
// happened while the user may be looking elsewhere.
struct DesktopNotification {
    // Names the event; a later notification with the same id replaces it.
    std::string id;
    std::string title;
    std::string body;
    // The recording to open when the notification is clicked; empty to
    // bring the window forward only.
    std::string recordingId;
    // A click opens the folder the recording's tracks were exported to
    // (openExportFolder) instead of the recording.
    bool opensFolder = false;

    bool operator==(const DesktopNotification&) const = default;
};

// Protocol, for the desktop layer and for fakes alike: every call is made on
// the main thread, never blocks and reports nothing back. A notifier may
// show nothing, where the desktop has no notification service or when the
// user is looking at the window already (the page says the same). A click on
// a notification reaches the controller as openRecording(recordingId), or as
// openExportFolder(recordingId) for one that opensFolder.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual void notify(const DesktopNotification& notification) = 0;
};

}  // namespace karvona
