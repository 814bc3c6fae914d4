/*
 * Plays a desktop's notification server and its global shortcuts portal on a session bus, so that
 * a test can see what a program asked of them and act as the user. BusService connects and takes
 * the service's name, then each subclass registers its objects, and the dispatch functions turn
 * what its handle returns into the method's reply. The portal replies with a request path first
 * and sends the actual result later as a Response signal on that path. Calls and these late
 * responses are handled only while the main context runs, so a test has to keep it running while
 * it waits.
 */
#include "fake_desktop_services.h"

#include <gio/gio.h>

#include "platform_test_support.h"
#include "program_run_support.h"

namespace karvona::platform::testing {
namespace {

// The argument list of Notify must match the format string with which
// FakeNotificationServer::handle unpacks it. GDBus turns away calls that do not fit this
// description, so handle sees only these four methods.
constexpr const char* kNotificationsXML = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
  </interface>
</node>)";

// Both interfaces are registered at the same path with the same table, so Register arrives in the
// same handle as the shortcut methods.
constexpr const char* kPortalXML = R"(
<node>
  <interface name='org.freedesktop.portal.GlobalShortcuts'>
    <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
    <method name='BindShortcuts'>
      <arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>
    </method>
    <method name='ListShortcuts'>
      <arg type='o' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>
    </method>
    <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
    <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
    <signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>
    <property name='version' type='u' access='read'/>
  </interface>
  <interface name='org.freedesktop.host.portal.Registry'>
    <method name='Register'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>
  </interface>
</node>)";

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// A null result from handle is sent as an empty reply, which is right only for methods declared
// without an output argument.
void dispatchNotifications(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    g_dbus_method_invocation_return_value(invocation,
                                          static_cast<FakeNotificationServer*>(data)->handle(method, parameters));
}

// The sender's unique name goes along because the portal builds object paths from it and addresses
// its signals to it. It can be null on a connection without a bus, and a std::string must not be
// built from null.
void dispatchPortal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    g_dbus_method_invocation_return_value(
        invocation, static_cast<FakeShortcutsPortal*>(data)->handle(method, parameters, sender ? sender : ""));
}

// GDBus expects an error to be set whenever a getter returns null, hence the explicit one for any
// name but "version".
GVariant* portalProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                         gpointer) {
    if (g_strcmp0(name, "version") == 0) return g_variant_new_uint32(1);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

const GDBusInterfaceVTable kNotificationsTable = {dispatchNotifications, nullptr, nullptr, {}};
const GDBusInterfaceVTable kPortalTable = {dispatchPortal, portalProperty, nullptr, {}};

// Registers every interface of `xml` at `path`.
std::vector<unsigned> registerAll(GDBusConnection* connection, const char* xml, const char* path,
                                  const GDBusInterfaceVTable* table, gpointer data) {
    std::vector<unsigned> ids;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The list of interfaces ends with a null pointer. The portal's description gives two ids and
    // the notification server's one, and BusService's destructor unregisters them.
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface)
        ids.push_back(g_dbus_connection_register_object(connection, path, *interface, table, data, nullptr, nullptr));
    g_dbus_node_info_unref(node);
    return ids;
}

// A missing key, a value that is not a string and null options all give an empty string. The
// looked-up text is only borrowed from options, so it is returned as a copy that outlives them.
std::string stringOption(GVariant* options, const char* key) {
    const char* value = nullptr;
    return options && g_variant_lookup(options, key, "&s", &value) ? value : "";
}

// The sender's unique name as the portal puts it in object paths.
std::string pathElement(std::string sender) {
    // ":1.42" becomes "1_42", since an element of an object path may contain neither a colon nor a
    // dot.
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return sender;
}

}  // namespace

// Does not throw: a failure leaves its reason in failure_, and without a bus connection_ stays
// null, which the subclasses check before they register anything.
BusService::BusService(const std::string& address, const std::string& name) {
    connection_ = connectToBus(address, failure_);
    if (!connection_) return;
    // done ends the wait for either outcome, while owned is set only when the name was granted.
    struct Owning {
        bool done = false;
        bool owned = false;
    } owning;
    // The name is requested asynchronously and one of the two callbacks reports the outcome.
    // Because queueing is declined, a name held by someone else is reported as lost instead of
    // leaving the request waiting in line.
    nameOwner_ = g_bus_own_name_on_connection(
        connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* o = static_cast<Owning*>(data);
            o->done = o->owned = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Owning*>(data)->done = true; }, &owning,
        nullptr);
    // The callbacks need a running main context, which this provides. If the wait ends with
    // neither of them called, owned is still false and the service counts as failed.
    runUntil([&] { return owning.done; });
    // Later changes of ownership are no business of the handlers above.
    if (!owning.owned) failure_ = "could not own " + name;
}

// The name goes first, so that new callers no longer find the service, and then the objects whose
// callbacks point to this instance. Messages still queued are written out before the connection
// closes.
BusService::~BusService() {
    if (!connection_) return;
    if (nameOwner_) g_bus_unown_name(nameOwner_);
    for (unsigned id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

FakeNotificationServer::FakeNotificationServer(const std::string& address)
    : BusService(address, "org.freedesktop.Notifications") {
    if (connection_)
        registrations_ =
            registerAll(connection_, kNotificationsXML, "/org/freedesktop/Notifications", &kNotificationsTable, this);
}

GVariant* FakeNotificationServer::handle(const std::string& method, GVariant* parameters) {
    if (method == "GetCapabilities") {
        // "^as" reads the array up to its null entry, so the null has to stay last.
        const char* capabilities[] = {"actions", "body", nullptr};
        return g_variant_new("(^as)", capabilities);
    }
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "karvona-test", "Karvona", "1", "1.2");
    // Closing is only acknowledged: the notification stays in notifications_ and no
    // NotificationClosed signal is sent.
    if (method == "CloseNotification") return nullptr;

    Notification n;
    const char *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings point into the message and are copied below, while the actions iterator and
    // the hints are owned here and must be released. The timeout is read only because the format
    // has to cover the whole tuple.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &appName, &n.replacesId, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    n.appName = appName;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    // The actions stay the flat list Notify carries, in which each action's key is followed by its
    // label.
    const char* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
    g_variant_iter_free(actions);
    GVariantIter hintIter;
    g_variant_iter_init(&hintIter, hints);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // Every turn hands over a new reference to the value, released at the end of the turn. Hints
    // of other types, such as a byte or a boolean, are passed over.
    while (g_variant_iter_next(&hintIter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            n.stringHints[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    g_variant_unref(hints);
    // A replacement keeps the id it names and does not advance the counter: one that replaces 5 is
    // answered with 5. It is still appended below as an entry of its own, so the list is a history
    // that may hold the same id twice.
    n.id = n.replacesId ? n.replacesId : ++next_;
    notifications_.push_back(n);
    return g_variant_new("(u)", n.id);
}

// The action is sent before the closing, so the program still knows the notification when the
// click arrives. Reason 2 means that the user dismissed it. The flush makes sure both signals have
// been written to the bus on return.
void FakeNotificationServer::clickDefault(unsigned id) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed", g_variant_new("(uu)", id, 2u),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

FakeShortcutsPortal::FakeShortcutsPortal(const std::string& address)
    : BusService(address, "org.freedesktop.portal.Desktop") {
    if (connection_) registrations_ = registerAll(connection_, kPortalXML, kPortalPath, &kPortalTable, this);
}

// Gives the calls in order of arrival, Register included. Reads of the version property are
// missing because they go to portalProperty and not through handle.
std::vector<std::string> FakeShortcutsPortal::methods() const {
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.method);
    return names;
}

std::string FakeShortcutsPortal::respondLater(const std::string& sender, GVariant* options, unsigned response,
                                              GVariant* results) {
    // A sender ":1.42" with the handle_token "t1" gives ".../request/1_42/t1". The caller can work
    // out this path before it calls, and so listen for the response in time.
    const std::string path =
        std::string(kPortalPath) + "/request/" + pathElement(sender) + "/" + stringOption(options, "handle_token");
    struct Pending {
        GDBusConnection* connection;
        std::string destination;
        std::string path;
        GVariant* parameters;
    };
    // Pending holds its own references to the connection and the parameters, so the response can
    // still be handled if the service is destroyed before the idle callback runs. g_variant_new
    // takes over the floating results, so callers must not release them.
    auto* pending = new Pending{G_DBUS_CONNECTION(g_object_ref(connection_)), sender, path,
                                g_variant_ref_sink(g_variant_new("(u@a{sv})", response, results))};
    // After the method's reply, as a portal answers once the user has.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            g_dbus_connection_emit_signal(p->connection, p->destination.c_str(), p->path.c_str(),
                                          "org.freedesktop.portal.Request", "Response", p->parameters, nullptr);
            g_variant_unref(p->parameters);
            g_object_unref(p->connection);
            delete p;
            return G_SOURCE_REMOVE;
        },
        pending);
    return path;
}

namespace {

// The type given to the outer builder lets an empty list end as a valid empty array. Adding the
// entry consumes the inner builder, which is why each shortcut starts a new one.
GVariant* shortcutList(const std::vector<FakeShortcutsPortal::Shortcut>& shortcuts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& shortcut : shortcuts) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Start or stop recording"));
        g_variant_builder_add(&properties, "{sv}", "trigger_description",
                              g_variant_new_string(shortcut.trigger.c_str()));
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
    }
    return g_variant_builder_end(&list);
}

GVariant* results(const char* key, GVariant* value) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // With a null key the dictionary stays empty but keeps its type, which is what a refused
    // binding sends.
    if (key) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

}  // namespace

// Each call is logged with its printed parameters before it is examined, so methods() also shows
// calls that were refused.
GVariant* FakeShortcutsPortal::handle(const std::string& method, GVariant* parameters, const std::string& sender) {
    gchar* text = g_variant_print(parameters, FALSE);
    calls_.push_back({method, text});
    g_free(text);

    if (method == "Register") return nullptr;
    if (method == "CreateSession") {
        GVariant* options = g_variant_get_child_value(parameters, 0);
        // There is one session at a time: a later CreateSession replaces the handle and the caller
        // that activate uses.
        session_ = std::string(kPortalPath) + "/session/" + pathElement(sender) + "/" +
                   stringOption(options, "session_handle_token");
        caller_ = sender;
        // A new session starts with what the test put into remembered, as if those shortcuts had
        // been bound in an earlier run. Bindings made in the previous session are dropped.
        bound_ = remembered;
        const std::string path =
            respondLater(sender, options, 0, results("session_handle", g_variant_new_string(session_.c_str())));
        g_variant_unref(options);
        return g_variant_new("(o)", path.c_str());
    }
    if (method == "ListShortcuts") {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        const std::string path = respondLater(sender, options, 0, results("shortcuts", shortcutList(bound_)));
        g_variant_unref(options);
        return g_variant_new("(o)", path.c_str());
    }
    // BindShortcuts
    GVariant* asked = g_variant_get_child_value(parameters, 1);
    GVariant* options = g_variant_get_child_value(parameters, 3);
    // bindResponses scripts one answer for each call and is used up from the front; once it is
    // empty, every binding succeeds. With {1, 0} the first attempt is refused and the second
    // accepted.
    unsigned bindResponse = 0;
    if (!bindResponses.empty()) {
        bindResponse = bindResponses.front();
        bindResponses.erase(bindResponses.begin());
    }
    // Only an accepted request adds shortcuts, after those already bound. Each gets the test's
    // triggerDescription, whatever trigger the program asked for in its properties.
    if (bindResponse == 0) {
        GVariantIter iter;
        g_variant_iter_init(&iter, asked);
        // g_variant_iter_loop releases the previous properties on each turn, so they must start as
        // null, and leaving the loop early would leak them.
        const char* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) bound_.push_back({id, triggerDescription});
    }
    const std::string path =
        respondLater(sender, options, bindResponse,
                     bindResponse == 0 ? results("shortcuts", shortcutList(bound_)) : results(nullptr, nullptr));
    g_variant_unref(asked);
    g_variant_unref(options);
    return g_variant_new("(o)", path.c_str());
}

// A program must have created a session first, because "o" accepts only a valid object path and
// session_ gets one in CreateSession. The id is not checked against the bound shortcuts. The
// timestamp is a guint64 because "t" takes 64 bits from the argument list, where a plain 1 would
// be an int.
void FakeShortcutsPortal::activate(const std::string& shortcutId) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_emit_signal(
        connection_, caller_.empty() ? nullptr : caller_.c_str(), kPortalPath, "org.freedesktop.portal.GlobalShortcuts",
        "Activated", g_variant_new("(osta{sv})", session_.c_str(), shortcutId.c_str(), guint64{1}, &options), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace karvona::platform::testing
