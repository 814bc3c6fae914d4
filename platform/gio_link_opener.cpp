#include "platform/gio_link_opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/gtk_application.h"

namespace karvona::platform {
namespace {

struct OpenRequest {
    std::string link;
    std::filesystem::path application;
    bool activates = false;
    LinkOpener::Completion completion;
};

// The object path GApplication exports its id on.
std::string applicationObjectPath() {
    std::string path = std::string("/") + kApplicationId;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

GVariant* platformData(bool activates) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", kActivatePlatformDataKey, g_variant_new_boolean(activates));
    // Without the browser's token a compositor may refuse to raise the window.
    if (activates) {
        if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"))
            g_variant_builder_add(&builder, "{sv}", "activation-token", g_variant_new_string(token));
        if (const char* startupId = g_getenv("DESKTOP_STARTUP_ID"))
            g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(startupId));
    }
    return g_variant_builder_end(&builder);
}

// A session of its own, so that the browser ending the handler's process
// group leaves the application running.
void detachChild(gpointer) { setsid(); }

std::optional<std::string> startApplication(const OpenRequest& request) {
    gchar* argv[] = {const_cast<gchar*>(request.application.c_str()),
                     const_cast<gchar*>(request.activates ? kActivateOption : kBackgroundOption),
                     const_cast<gchar*>(request.link.c_str()), nullptr};
    // Without DO_NOT_REAP_CHILD GLib runs the program in a grandchild, so
    // nothing is left to reap when this process exits.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL);
    GError* error = nullptr;
    if (g_spawn_async(nullptr, argv, nullptr, flags, detachChild, nullptr, nullptr, &error)) return std::nullopt;
    std::string message = error->message;
    g_error_free(error);
    return message;
}

void openFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
        g_variant_unref(reply);
        request->completion(std::nullopt);
        return;
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(error);
        request->completion(startApplication(*request));
        return;
    }
    g_dbus_error_strip_remote_error(error);
    std::string message = error->message;
    g_error_free(error);
    request->completion(message);
}

}  // namespace

void GioLinkOpener::open(const std::string& link, const std::filesystem::path& application, bool activates,
                         Completion completion) {
    auto request = std::make_unique<OpenRequest>(OpenRequest{link, application, activates, std::move(completion)});
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        // No bus, so no running instance can be reached: start one.
        g_error_free(error);
        request->completion(startApplication(*request));
        return;
    }
    const gchar* uris[] = {link.c_str(), nullptr};
    const std::string objectPath = applicationObjectPath();
    // No auto-start: an absent application is started from its own path
    // below, never from whatever the bus would activate under that name.
    g_dbus_connection_call(bus, kApplicationId, objectPath.c_str(), "org.freedesktop.Application", "Open",
                           g_variant_new("(^as@a{sv})", uris, platformData(activates)), G_VARIANT_TYPE_UNIT,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, openFinished, request.release());
    g_object_unref(bus);
}

}  // namespace karvona::platform
