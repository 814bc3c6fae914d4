#pragma once

// Running the staged programs as a user's desktop would: a copy of the stage
// tree, private user folders, a session bus of the test's own, a listener in
// the extension's place and a look at the windows on the display.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_helpers.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GSubprocess GSubprocess;

namespace karvona::platform::testing {

// Changes to the test's own environment: a value, or none to unset.
using Environment = std::map<std::string, std::optional<std::string>>;

// A client connection to the bus at `address`; null, with the reason in
// `failure`, where it cannot be had.
GDBusConnection* connectToBus(const std::string& address, std::string& failure);

// A dbus-daemon of the test's own, ended with the object. It activates no
// services, so nothing of a desktop (accessibility bus, settings) starts on it.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when the daemon did not start; failure() says why.
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }
    // The process that owns `name` on this bus, if any.
    std::optional<pid_t> owner(const std::string& name) const;
    // Activates an action of an application's exported action group.
    void activateAction(const std::string& applicationId, const std::string& objectPath,
                        const std::string& action) const;

private:
    GSubprocess* daemon_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::filesystem::path configuration_;
    std::string address_;
    std::string failure_;
};

// A copy of the built stage tree (bin, lib, share), found by the programs
// from their own paths.
class StagedTree {
public:
    explicit StagedTree(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path application() const { return root_ / "bin" / "karvona"; }
    std::filesystem::path handler() const { return root_ / "lib" / "karvona" / "extension" / "karvona-native-host"; }
    // Puts a page of the test's in place of the workspace page.
    void replaceWorkspacePage(const std::string& html) const;

private:
    std::filesystem::path root_;
};

// HOME and the XDG folders of one user of the programs.
class UserFolders {
public:
    explicit UserFolders(const std::filesystem::path& root);
    ~UserFolders();
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    // Short, as on a desktop: sockets in it must fit a socket address.
    const std::filesystem::path& runtime() const { return runtime_; }
    std::filesystem::path library() const { return root_ / "data" / "Karvona" / "Recordings"; }
    std::filesystem::path preferences() const { return root_ / "config" / "karvona" / "preferences.ini"; }
    // The folders, a private temp dir, and nothing of another sound server or bus.
    Environment environment() const;

private:
    std::filesystem::path root_;
    std::filesystem::path runtime_;
};

// A program started by the test with its output and errors in files; ended
// (if still running) with the object.
class ProgramRun {
public:
    ProgramRun(const std::vector<std::string>& argv, const Environment& environment,
               const std::filesystem::path& logFolder);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return process_ != nullptr; }
    const std::string& startFailure() const { return startFailure_; }
    pid_t pid() const;
    bool exited() const { return exited_; }
    // The exit status once it has exited normally; -1 otherwise.
    int exitStatus() const;
    bool waitForExit(double timeoutSeconds);
    std::string output() const;
    std::string errors() const;

private:
    GSubprocess* process_ = nullptr;
    std::string startFailure_;
    bool exited_ = false;
    std::filesystem::path outputFile_;
    std::filesystem::path errorFile_;
};

struct HandlerReply {
    bool exited = false;
    int exitStatus = -1;
    std::optional<Json> reply;  // the one frame making up the whole output
    std::string errors;
};

// A body with the native messaging length in front, as a browser sends it.
std::string framed(const std::string& body);
// The one frame making up the whole of `output`, if it is JSON.
std::optional<Json> soleFrame(const std::string& output);

struct HandlerExchange {
    bool exited = false;  // normally, not by a signal
    int exitStatus = -1;
    std::string output;
    std::string errors;
};

// Runs the native messaging host at `handler` on raw input while this
// thread's main context keeps running. Its errors come back through a pipe,
// or, where an application it starts must keep writing them, a file.
HandlerExchange exchangeWithHandler(const std::filesystem::path& handler, const std::string& input,
                                    const Environment& environment,
                                    const std::optional<std::filesystem::path>& errorFile = std::nullopt);

// Runs the native messaging host on one framed message, as a browser does.
// Its errors go to a file: an application it starts keeps writing there.
HandlerReply runHandler(const StagedTree& tree, const Json& message, const Environment& environment,
                        const std::filesystem::path& errorFile);

// Stands where the extension listens and keeps every datagram it receives.
class ExtensionListener {
public:
    struct Message {
        double receivedAt;  // monotonic seconds
        std::string name;
        Json userInfo;
    };

    // Listens on <runtime>/karvona/app.karvona.Karvona.Extension.sock.
    explicit ExtensionListener(const std::filesystem::path& runtimeDirectory);
    ~ExtensionListener();
    ExtensionListener(const ExtensionListener&) = delete;
    ExtensionListener& operator=(const ExtensionListener&) = delete;

    const std::string& failure() const { return failure_; }
    std::vector<Message> messages() const;
    std::vector<Message> named(const std::string& name) const;
    // The "status" of each "state" message, in order.
    std::vector<Json> statuses() const;
    // Datagrams that were not one JSON object with a name and a userInfo object.
    int malformed() const;

private:
    void receive();

    int socket_ = -1;
    std::string failure_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    int malformed_ = 0;
    std::thread thread_;
};

// A top-level window on the display of the test (DISPLAY).
struct TopLevelWindow {
    unsigned long id = 0;
    std::string title;
    bool viewable = false;
};

// The top-level windows a process has on the display (by _NET_WM_PID).
std::vector<TopLevelWindow> windowsOfProcess(pid_t pid);
// The titles of those of them that are shown.
std::vector<std::string> shownWindowTitles(pid_t pid);

// Notices every window created on the display from now on.
class WindowCreationWatch {
public:
    WindowCreationWatch();
    ~WindowCreationWatch();
    WindowCreationWatch(const WindowCreationWatch&) = delete;
    WindowCreationWatch& operator=(const WindowCreationWatch&) = delete;

    bool watching() const { return display_ != nullptr; }
    // Windows created since the watch began.
    int created();

private:
    void* display_ = nullptr;
    int created_ = 0;
};

// The members of a JSON value at `path` ("session.id"), or null.
Json at(const Json& value, const std::string& path);

}  // namespace karvona::platform::testing
