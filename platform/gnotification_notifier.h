#pragma once

#include <functional>

#include "workspace/desktop_notifier.h"

typedef struct _GApplication GApplication;

namespace karvona::platform {

// The action a notification's click activates, with the recording id as its
// string parameter; the application registers it.
inline constexpr const char* kOpenRecordingAction = "open-recording";
// The same for a notification whose click opens the folder a recording's
// tracks were exported to.
inline constexpr const char* kOpenExportFolderAction = "open-export-folder";

// Desktop notifications through GApplication, which reaches the desktop's
// notification service (the desktop's own, or org.freedesktop.Notifications).
// Nothing is sent while the user looks at the window: `userIsLooking` says so.
class GNotificationNotifier : public DesktopNotifier {
public:
    GNotificationNotifier(GApplication* application, std::function<bool()> userIsLooking);

    void notify(const DesktopNotification& notification) override;

private:
    GApplication* application_;
    std::function<bool()> userIsLooking_;
};

}  // namespace karvona::platform
