#pragma once

// Stand-ins for two desktop services, on a test's own session bus, for the
// application to talk to as it would to a desktop's:
//
// FakeNotificationServer owns org.freedesktop.Notifications and follows the
// Desktop Notifications Specification (1.2) as far as GLib's client uses it:
// Notify returns a new id (or the replaced one) and is recorded,
// CloseNotification forgets it, GetCapabilities says "actions" and "body",
// GetServerInformation names the fake. clickDefault() emits ActionInvoked
// with the action "default", as a click on the notification's body does;
// then NotificationClosed, as a real server closes a clicked notification.
//
// FakeShortcutsPortal owns org.freedesktop.portal.Desktop and serves, at
// /org/freedesktop/portal/desktop, org.freedesktop.portal.GlobalShortcuts
// (version 1) and org.freedesktop.host.portal.Registry. CreateSession,
// ListShortcuts and BindShortcuts return the Request object path the caller's
// handle_token names and then emit that request's Response, as the portal
// does: CreateSession answers with the session_handle; ListShortcuts with the
// shortcuts bound in the session; BindShortcuts with the next of
// `bindResponses` (0 bound, 1 the user declined; 0 once none are left) and,
// when bound, the asked shortcuts described by `triggerDescription`. Shortcuts bound earlier are given in `remembered`,
// as a portal keeps a program's shortcuts between runs. activate() emits Activated for the session. Every call is
// recorded by its method name.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace karvona::platform::testing {

class BusService {
public:
    BusService(const std::string& address, const std::string& name);
    virtual ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Empty once the name is owned; why not, otherwise.
    const std::string& failure() const { return failure_; }

protected:
    GDBusConnection* connection_ = nullptr;
    std::vector<unsigned> registrations_;
    std::string failure_;

private:
    unsigned nameOwner_ = 0;
};

class FakeNotificationServer : public BusService {
public:
    struct Notification {
        unsigned id = 0;
        std::string appName;
        unsigned replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> stringHints;
    };

    explicit FakeNotificationServer(const std::string& address);

    std::vector<Notification> notifications() const { return notifications_; }
    // Emits ActionInvoked(id, "default"), then NotificationClosed(id, 2).
    void clickDefault(unsigned id);

    // Called from the bus's dispatch.
    GVariant* handle(const std::string& method, GVariant* parameters);

private:
    std::vector<Notification> notifications_;
    unsigned next_ = 0;
};

class FakeShortcutsPortal : public BusService {
public:
    struct Call {
        std::string method;
        std::string parameters;  // the GVariant as text
    };
    struct Shortcut {
        std::string id;
        std::string trigger;
    };

    explicit FakeShortcutsPortal(const std::string& address);

    // Shortcuts already bound for the program, as from an earlier run.
    std::vector<Shortcut> remembered;
    std::vector<unsigned> bindResponses;
    std::string triggerDescription = "Ctrl+Alt+R";

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> methods() const;
    const std::string& session() const { return session_; }
    // Emits Activated for the session and shortcut.
    void activate(const std::string& shortcutId);

    // Called from the bus's dispatch; `sender` is the caller's unique name.
    GVariant* handle(const std::string& method, GVariant* parameters, const std::string& sender);

private:
    // The Request path for a handle_token, and its Response emitted once the
    // method has returned.
    std::string respondLater(const std::string& sender, GVariant* options, unsigned response, GVariant* results);

    std::vector<Call> calls_;
    std::string session_;
    std::string caller_;
    std::vector<Shortcut> bound_;
};

}  // namespace karvona::platform::testing
