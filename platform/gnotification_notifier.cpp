/*
 * Turns a notification into a GNotification and sends it through the application, with a click
 * action when it names a recording.
 */
#include "platform/gnotification_notifier.h"

#include <gio/gio.h>

#include <string>

#include "platform/gtk_application.h"

namespace karvona::platform {

GNotificationNotifier::GNotificationNotifier(GApplication* application, std::function<bool()> userIsLooking)
    : application_(application), userIsLooking_(std::move(userIsLooking)) {}

void GNotificationNotifier::notify(const DesktopNotification& notification) {
    // Off the session bus there is no service to tell.
    if (!application_ || !g_application_get_dbus_connection(application_)) return;
    // An empty predicate counts as not looking, so the notification goes out.
    if (userIsLooking_ && userIsLooking_()) return;
    GNotification* message = g_notification_new(notification.title.c_str());
    g_notification_set_body(message, notification.body.c_str());
    GIcon* icon = g_themed_icon_new(kApplicationId);
    g_notification_set_icon(message, icon);
    g_object_unref(icon);
    // Without a recording the click activates the application, which shows its window.
    if (!notification.recordingId.empty()) {
        // Gives, for example, "app.open-recording": the prefix points at the application's own
        // actions, which startup registers without it.
        const std::string action =
            std::string("app.") + (notification.opensFolder ? kOpenExportFolderAction : kOpenRecordingAction);
        g_notification_set_default_action_and_target(message, action.c_str(), "s", notification.recordingId.c_str());
    }
    // A notification sent under an id that is still showing replaces the earlier one.
    g_application_send_notification(application_, notification.id.c_str(), message);
    g_object_unref(message);
}

}  // namespace karvona::platform
