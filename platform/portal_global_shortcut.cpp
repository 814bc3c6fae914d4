/*
 * Drives the portal's session for one global shortcut as a chain of asynchronous D-Bus calls.
 * start() registers the application, tests for the interface, creates a session and lists its
 * shortcuts, each step begun from the answer to the one before; bind() depends on the session that
 * chain produced. The work is done by a shared Core which late callbacks reach through weak
 * pointers, so answers that arrive after the owner is destroyed do nothing. Results come out as
 * state changes through one handler and key presses through the other.
 */
#include "platform/portal_global_shortcut.h"
#include "common/text.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace karvona::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kRegister = "Register";    // not translated: a method's name
constexpr const char* kGet = "Get";              // not translated: a method's name
constexpr const char* kActivated = "Activated";  // not translated: a signal's name
// Response codes of a portal request.
constexpr guint32 kResponseSuccess = 0;
// Also reported when the method call itself fails and no Response is awaited any more, so that a
// request's callback sees one kind of failure.
constexpr guint32 kResponseFailed = 2;

using CallDone = std::function<void(GVariant* reply, const GError* error)>;
using ResponseDone = std::function<void(guint32 response, GVariant* results)>;

// Takes back the CallDone that call() allocated, so it is freed whatever the outcome, cancellation
// included. Either reply or error is null, and both are released once the callback returns: a
// callback must copy or reference what it wants to keep.
void callFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    (*done)(reply, error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
}

// The trigger the desktop reports for `id` among shortcuts of type a(sa{sv}),
// or none when `id` is not among them.
std::optional<std::string> triggerOf(GVariant* shortcuts, const std::string& id) {
    if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* name = nullptr;
    GVariant* properties = nullptr;
    std::optional<std::string> found;
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &name, &properties)) {
        // No break after a match: g_variant_iter_loop releases properties on its next pass, so
        // leaving early would leak the current one. The first match wins.
        if (found || id != name) continue;
        const char* trigger = nullptr;
        // A listed shortcut without a readable trigger gives an empty string rather than nullopt,
        // so adopt() still takes it as bound.
        found = g_variant_lookup(properties, "trigger_description", "&s", &trigger) ? std::string(trigger) : "";
    }
    return found;
}

}  // namespace

// Must be owned by a shared_ptr: otherwise weak_from_this() is empty and the callbacks built on it
// would be dropped.
struct PortalGlobalShortcut::Core : std::enable_shared_from_this<Core> {
    GDBusConnection* bus = nullptr;
    Options options;
    GCancellable* cancellable = g_cancellable_new();
    GlobalShortcutState state{kShortcutChecking, ""};
    std::function<void()> changed;
    std::function<void()> activated;
    std::function<std::string()> parentWindow;
    std::string session;
    guint activatedSubscription = 0;
    guint changedSubscription = 0;
    // Numbers the tokens of requests and sessions alike, so none repeats within this object.
    unsigned requests = 0;

    // One portal request: its Response signal, subscribed before the call so
    // that no answer is missed, and the call itself.
    struct Request {
        std::weak_ptr<Core> core;
        GDBusConnection* bus = nullptr;
        guint subscription = 0;
        bool finished = false;
        ResponseDone done;

        // Ends the request once, whether the Response signal or a failed call comes first; the
        // later one is ignored. The results are null after a failed call. done runs last, with the
        // subscription already dropped, and may therefore start the next request.
        void finish(guint32 response, GVariant* results) {
            if (finished) return;
            finished = true;
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
            subscription = 0;
            if (auto alive = core.lock()) done(response, results);
        }
    };

    ~Core() {
        // Cancelled calls still complete, with an error, and callFinished() then frees their
        // boxes; the weak pointers inside no longer lock, so nothing touches this object. The bus
        // is released last because unsubscribing needs it.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (bus) {
            if (activatedSubscription) g_dbus_connection_signal_unsubscribe(bus, activatedSubscription);
            if (changedSubscription) g_dbus_connection_signal_unsubscribe(bus, changedSubscription);
            g_object_unref(bus);
        }
    }

    void setState(GlobalShortcutState next) {
        // An equal state is not announced. A new one is stored before the handler runs, so a
        // handler that asks state() sees it.
        if (next == state) return;
        state = std::move(next);
        if (changed) changed();
    }

    // Runs on a later turn of the main loop while the core lives.
    void later(std::function<void(Core&)> task) {
        // The idle source owns this pair and deletes it through its destroy callback, whether or
        // not the task could run.
        auto* box = new std::pair<std::weak_ptr<Core>, std::function<void(Core&)>>(weak_from_this(), std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<std::weak_ptr<Core>, std::function<void(Core&)>>*>(data);
                if (auto alive = pair->first.lock()) pair->second(*alive);
                return G_SOURCE_REMOVE;
            },
            box,
            [](gpointer data) {
                delete static_cast<std::pair<std::weak_ptr<Core>, std::function<void(Core&)>>*>(data);
            });
    }

    // Calls a portal method; `done` runs only while the core lives.
    void call(const char* interface, const char* method, GVariant* parameters, const GVariantType* replyType,
              std::function<void(Core&, GVariant*, const GError*)> done) {
        auto* box =
            new CallDone([weak = weak_from_this(), done = std::move(done)](GVariant* reply, const GError* error) {
                if (auto alive = weak.lock()) done(*alive, reply, error);
            });
        // The -1 selects GDBus's default timeout. It limits only the method's own reply; a user's
        // decision arrives later as a Response signal, which has no time limit here.
        g_dbus_connection_call(bus, kPortalName, kPortalPath, interface, method, parameters, replyType,
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callFinished, box);
    }

    // Works out where the portal will put the request's object, which has to be known before the
    // call is made. With the unique name ":1.42" and the token "karvona3" the path is
    // "/org/freedesktop/portal/desktop/request/1_42/karvona3"; if it differed from the portal's by
    // a character, the Response would not be matched.
    std::string requestPath(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }

    std::string newToken() { return "karvona" + std::to_string(++requests); }

    // Calls a method that answers through a Request object. `parameters`
    // gets the request's handle_token to put among the method's options.
    void request(const char* method, const std::function<GVariant*(const std::string& token)>& arguments,
                 std::function<void(Core&, guint32, GVariant*)> done) {
        const std::string token = newToken();
        // Shared between the signal's data and the call's callback: on success the callback goes
        // first and the signal's copy keeps the request alive until the answer.
        auto pending = std::make_shared<Request>();
        pending->core = weak_from_this();
        pending->bus = bus;
        pending->done = [weak = weak_from_this(), done = std::move(done)](guint32 response, GVariant* results) {
            if (auto alive = weak.lock()) done(*alive, response, results);
        };
        pending->subscription = g_dbus_connection_signal_subscribe(
            bus, kPortalName, kRequestInterface, "Response", requestPath(token).c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                // Holds the request while it finishes: finishing drops the subscription.
                std::shared_ptr<Request> request = *static_cast<std::shared_ptr<Request>*>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                guint32 response = kResponseFailed;
                GVariant* results = nullptr;
                // The "@" hands out a new reference to the results, released after finish()
                // returns, so done may use them only while it runs.
                g_variant_get(parameters, "(u@a{sv})", &response, &results);
                request->finish(response, results);
                g_variant_unref(results);
            },
            new std::shared_ptr<Request>(pending),
            [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
        // arguments(token) is evaluated here, before request() returns, which is why callers may
        // capture locals by reference in it. A successful reply only means that the request was
        // accepted, so its object path is not read and just an error ends the request.
        call(kShortcutsInterface, method, arguments(token), G_VARIANT_TYPE("(o)"),
             [pending](Core&, GVariant*, const GError* error) {
                 if (error) pending->finish(kResponseFailed, nullptr);
             });
    }

    void start() {
        if (!bus) {
            setState({kShortcutUnavailable, ""});
            return;
        }
        // Older portals know no registry; the call's outcome does not matter.
        call(kRegistryInterface, kRegister, g_variant_new("(s@a{sv})", options.applicationId.c_str(), emptyOptions()),
             nullptr, [](Core& core, GVariant*, const GError*) { core.checkInterface(); });
    }

    // An array without children cannot tell its element type, so it is given. The floating
    // reference is taken over by the g_variant_new that receives it.
    static GVariant* emptyOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    // A portal without a backend for global shortcuts does not have the interface.
    void checkInterface() {
        // The version's value is not looked at: that the property can be read is the answer.
        call("org.freedesktop.DBus.Properties", kGet, g_variant_new("(ss)", kShortcutsInterface, "version"),
             G_VARIANT_TYPE("(v)"), [](Core& core, GVariant*, const GError* error) {
                 if (error)
                     core.setState({kShortcutUnavailable, ""});
                 else
                     core.createSession();
             });
    }

    void createSession() {
        // Session and request need tokens of their own. On the first run the session gets
        // "karvona1" and the request that creates it "karvona2".
        const std::string sessionToken = newToken();
        request(
            "CreateSession",
            [&sessionToken](const std::string& token) {
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(&builder, "{sv}", "session_handle_token",
                                      g_variant_new_string(sessionToken.c_str()));
                // Passing the builder's address ends and consumes it, so it needs no clearing.
                return g_variant_new("(a{sv})", &builder);
            },
            [](Core& core, guint32 response, GVariant* results) {
                const char* handle = nullptr;
                // A success that carries no session handle is treated as a failure, since the
                // later calls have to name the session.
                if (response != kResponseSuccess || !results ||
                    !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                    core.setState({kShortcutUnavailable, ""});
                    return;
                }
                // The handle is copied because the results go away after this callback. It is
                // stored before the signals are watched, as their handlers compare with it, and
                // they are watched before the listing so that a change made meanwhile is not
                // missed.
                core.session = handle;
                core.watchSession();
                core.listShortcuts();
            });
    }

    void watchSession() {
        // The subscription matches the portal's object and not one session, so each handler
        // compares the session handle itself. Each subscription owns a heap-allocated weak
        // pointer, deleted when it ends.
        auto subscribe = [this](const char* member, GDBusSignalCallback callback) {
            return g_dbus_connection_signal_subscribe(
                bus, kPortalName, kShortcutsInterface, member, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback,
                new std::weak_ptr<Core>(weak_from_this()),
                [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
        };
        activatedSubscription = subscribe(kActivated, [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                         const gchar*, GVariant* parameters, gpointer data) {
            auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
            // The type is checked before unpacking, as g_variant_get requires a matching format.
            // The locked pointer also keeps the core alive if the handler destroys its owner.
            if (!core || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
            const char* session = nullptr;
            const char* id = nullptr;
            // "&" borrows the strings from parameters; the null pointers skip the last two values.
            g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
            if (core->session == session && core->options.shortcutId == id && core->activated) core->activated();
        });
        changedSubscription =
            subscribe("ShortcutsChanged", [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                             GVariant* parameters, gpointer data) {
                auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
                if (!core || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
                const char* session = nullptr;
                GVariant* shortcuts = nullptr;
                g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
                if (core->session == session) core->adopt(shortcuts);
                g_variant_unref(shortcuts);
            });
    }

    // The state the desktop's list of bound shortcuts gives.
    void adopt(GVariant* shortcuts) {
        // Being listed decides, not the trigger's text: an entry with an empty trigger is bound,
        // while a null list or one without this id is unbound.
        if (auto trigger = triggerOf(shortcuts, options.shortcutId))
            setState({kShortcutBound, *trigger});
        else
            setState({kShortcutUnbound, ""});
    }

    // The answer to a listing or a binding. Declined or failed, the shortcut
    // is offered again, for the user to try once more.
    void adoptResponse(guint32 response, GVariant* results) {
        // Looked up without an expected type, since triggerOf() checks it. A success without a
        // list reaches adopt() as null and so ends as unbound.
        GVariant* shortcuts = results ? g_variant_lookup_value(results, "shortcuts", nullptr) : nullptr;
        if (response == kResponseSuccess)
            adopt(shortcuts);
        else
            setState({kShortcutUnbound, ""});
        if (shortcuts) g_variant_unref(shortcuts);
    }

    GVariant* tokenOptions(const std::string& token) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_builder_end(&builder);
    }

    void listShortcuts() {
        request(
            "ListShortcuts",
            [this](const std::string& token) {
                return g_variant_new("(o@a{sv})", session.c_str(), tokenOptions(token));
            },
            [](Core& core, guint32 response, GVariant* results) { core.adoptResponse(response, results); });
    }

    void bind() {
        // The unbound state is reached only once a session exists, so this also guarantees a
        // session handle. A second call while binding, or one before the listing is answered, does
        // nothing.
        if (state.state != kShortcutUnbound) return;
        // Set directly instead of through setState(), so that the changed handler does not run
        // inside the caller's bind() but on a later turn, when it reads whatever the state is by
        // then.
        state = {kShortcutBinding, ""};
        later([](Core& core) {
            if (core.changed) core.changed();
        });
        const std::string parent = parentWindow ? parentWindow() : "";
        request(
            "BindShortcuts",
            [this, &parent](const std::string& token) {
                GVariantBuilder properties;
                g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
                // The default is translated here, at the time of binding, so setUpLanguage() has
                // to have run by then.
                g_variant_builder_add(&properties, "{sv}", "description",
                                      g_variant_new_string(options.description.empty() ? _("Start or stop recording")
                                                                                       : options.description.c_str()));
                g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                      g_variant_new_string(options.preferredTrigger.c_str()));
                GVariantBuilder shortcuts;
                g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
                // Adding the inner builder consumes it, as g_variant_new does with the outer one
                // below. The result is a list of one entry: the id with its description and
                // preferred trigger.
                g_variant_builder_add(&shortcuts, "(sa{sv})", options.shortcutId.c_str(), &properties);
                return g_variant_new("(oa(sa{sv})s@a{sv})", session.c_str(), &shortcuts, parent.c_str(),
                                     tokenOptions(token));
            },
            [](Core& core, guint32 response, GVariant* results) { core.adoptResponse(response, results); });
    }
};

PortalGlobalShortcut::PortalGlobalShortcut(GDBusConnection* bus, Options options) : core_(std::make_shared<Core>()) {
    // Takes its own reference, which ~Core() gives back, so the caller may release the bus
    // afterwards.
    core_->bus = bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
    core_->options = std::move(options);
}

// Releases the core. If one of its callbacks is running, that callback's locked pointer keeps the
// core until it returns.
PortalGlobalShortcut::~PortalGlobalShortcut() = default;

void PortalGlobalShortcut::start() { core_->start(); }

void PortalGlobalShortcut::setParentWindow(std::function<std::string()> parentWindow) {
    core_->parentWindow = std::move(parentWindow);
}

GlobalShortcutState PortalGlobalShortcut::state() const { return core_->state; }

void PortalGlobalShortcut::bind() { core_->bind(); }

// Best called before start(): without a bus, start() changes the state at once, and a handler set
// afterwards would not hear of it. Either handler may be empty.
void PortalGlobalShortcut::setHandlers(std::function<void()> changed, std::function<void()> activated) {
    core_->changed = std::move(changed);
    core_->activated = std::move(activated);
}

}  // namespace karvona::platform
