/*
 * Opens links with the desktop's default handler and starts a sound settings application from an
 * ordered list of desktop ids.
 */
#include "platform/gio_desktop_services.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace karvona::platform {

std::vector<std::string> GioDesktopServices::defaultSoundSettingsApps() {
    return {"gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"};
}

GioDesktopServices::GioDesktopServices(std::vector<std::string> soundSettingsApps)
    : soundSettingsApps_(std::move(soundSettingsApps)) {}

void GioDesktopServices::openURI(const std::string& uri) {
    // Asynchronous, so a slow portal or handler never stalls the window.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GioDesktopServices::openSoundSettings() {
    // The order of the ids is the order of preference; when none is installed the call does
    // nothing.
    for (const auto& id : soundSettingsApps_) {
        GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
        if (!app) continue;
        GError* error = nullptr;
        // A failed launch is logged and ends the search as well: later ids are tried only when
        // this one is not installed.
        if (!g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error)) {
            g_warning("%s could not be started: %s", id.c_str(), error->message);
            g_clear_error(&error);
        }
        g_object_unref(app);
        return;
    }
}

}  // namespace karvona::platform
