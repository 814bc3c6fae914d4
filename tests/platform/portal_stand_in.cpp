/*
 * Answers file chooser calls on a test's bus without showing a dialog. The constructor connects,
 * exports the interface, takes the portal's name and runs the main loop until the name is owned.
 * Later calls reach onMethod only while the test iterates that loop; it records the request,
 * replies with a request path and then emits the Response signal on that path.
 */
#include "portal_stand_in.h"

#include <gio/gio.h>

#include "platform_test_support.h"
#include "program_run_support.h"

namespace karvona::platform::testing {
namespace {

// GDBus checks incoming arguments against this description before calling onMethod, which can
// therefore unpack them without testing their types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The request object a caller expects the answer on: its unique name
// without ":" and with "." made "_", then its token.
std::string requestPath(const std::string& sender, const std::string& token) {
    // For example, sender ":1.42" with token "t7" gives ".../request/1_42/t7".
    std::string name = sender.substr(sender[0] == ':' ? 1 : 0);
    for (char& c : name)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

}  // namespace

FileChooserPortalStandIn::FileChooserPortalStandIn(const std::string& address) {
    std::string failure;
    connection_ = connectToBus(address, failure);
    if (!connection_) return;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FileChooserPortalStandIn::onMethod, &FileChooserPortalStandIn::onProperty, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // already finds the chooser behind it. GLib keeps the plain `this` pointer, which is why the
    // destructor has to unregister.
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    ownerId_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<FileChooserPortalStandIn*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    // The name is granted through a callback, so the loop must run here. After 10 seconds without
    // it, owned() stays false.
    runUntil([this] { return owned_; }, 10);
}

FileChooserPortalStandIn::~FileChooserPortalStandIn() {
    // Without a connection the constructor stopped early, and there is nothing else to release.
    if (!connection_) return;
    if (ownerId_) g_bus_unown_name(ownerId_);
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

void FileChooserPortalStandIn::onMethod(GDBusConnection* connection, const char* sender, const char*, const char*,
                                        const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
                                        void* data) {
    auto* self = static_cast<FileChooserPortalStandIn*>(data);
    const char* title = nullptr;
    GVariant* options = nullptr;
    // The title is borrowed from the parameters, while "@" yields a new reference to the options,
    // released below. OpenFile and SaveFile have the same arguments and are treated alike.
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    Request request;
    request.title = title;
    gboolean directory = FALSE;
    g_variant_lookup(options, "directory", "b", &directory);
    request.directory = directory;
    const char* token = nullptr;
    // The numbered name serves callers that send no handle_token. A token that was sent points
    // into the options, so it is copied before they are released.
    std::string handleToken = "karvona" + std::to_string(++self->requestCount_);
    if (g_variant_lookup(options, "handle_token", "&s", &token)) handleToken = token;
    g_variant_unref(options);
    self->requests.push_back(request);

    const std::string path = requestPath(sender, handleToken);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // The answer follows the reply, as the portal's does after the dialog.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 response = 1;  // dismissed
    // Read at the time of each call, so a test can change the answer between two choosers.
    if (self->answer) {
        const std::string uri = fileURI(*self->answer);
        const char* uris[] = {uri.c_str(), nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
        response = 0;
    }
    // Sent to the caller alone. Building the value also consumes the results builder, which is
    // empty for a dismissal.
    g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
}

GVariant* FileChooserPortalStandIn::onProperty(GDBusConnection*, const char*, const char*, const char*, const char*,
                                               GError**, void*) {
    // Folder choosers need version 3.
    return g_variant_new_uint32(3);
}

}  // namespace karvona::platform::testing
