/*
 * Runs programs in surroundings of their own and watches them from outside: a private session bus,
 * a copied program tree, separate user folders, captured output, a datagram socket and the X
 * server's window list. Child processes start through GSubprocess, with an Environment applied to
 * the programs under test. Their exit is noticed by callbacks on the default main context, so a
 * caller has to iterate it, usually through runUntil. ExtensionListener differs: it receives on
 * its own thread and shares its messages with readers under a mutex.
 */
#include "program_run_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform_test_support.h"

namespace karvona::platform::testing {

namespace {

// The clock that runUntil's deadline uses as well; changes to the wall clock do not move it.
double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

GSubprocessLauncher* launcherWith(GSubprocessFlags flags, const Environment& environment) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    // A value replaces the inherited variable and nullopt removes it; variables not listed are
    // inherited from the test process. An empty string sets the variable to empty, which is not
    // the same as removing it.
    for (const auto& [name, value] : environment) {
        if (value)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    return launcher;
}

// The pointers borrow from argv, which must outlive the result. The closing null tells the spawn
// call where the list ends.
std::vector<const gchar*> argvOf(const std::vector<std::string>& argv) {
    std::vector<const gchar*> pointers;
    for (const auto& arg : argv) pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

GDBusConnection* connectToBus(const std::string& address, std::string& failure) {
    GError* error = nullptr;
    // This is a connection of its own, not GLib's shared one, so the test process's own bus
    // address plays no part. The message bus flag makes it register with the bus and receive a
    // unique name, without which it could neither own names nor be answered.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        failure = error->message;
        g_error_free(error);
    }
    return connection;
}

// MARK: SessionBus

SessionBus::SessionBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "karvona-bus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        failure_ = "cannot create a folder for the bus";
        return;
    }
    // Recorded before anything else can fail, because the destructor finds the folder to delete
    // through it.
    configuration_ = std::filesystem::path(pattern) / "session.conf";
    // The daemon picks its socket's name inside this folder, so the address is known only once it
    // prints it. The policy lets a connection own any name, which a test needs to pose as a
    // desktop service.
    writeFile(configuration_,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:tmpdir=" +
                  std::string(pattern) +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    const std::string config = "--config-file=" + configuration_.string();
    GError* error = nullptr;
    // Its complaints (an fd limit it may not raise, say) are no business of the test.
    const auto flags =
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    // With --nofork the daemon remains the direct child, so the destructor can kill it and wait
    // for it. The address goes to descriptor 1, the pipe read below.
    daemon_ = g_subprocess_new(flags, &error, "dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
                               "--print-address=1", nullptr);
    if (!daemon_) {
        failure_ = error->message;
        g_error_free(error);
        return;
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    // Blocks until the daemon has printed its address. Null without an error means the stream
    // ended first, as when the daemon quit at once.
    gchar* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, &error);
    g_object_unref(lines);
    if (!line) {
        failure_ = error ? error->message : "dbus-daemon printed no address";
        g_clear_error(&error);
        return;
    }
    address_ = line;
    g_free(line);
    connection_ = connectToBus(address_, failure_);
    // An address is thus kept only if this object could connect to it.
    if (!connection_) address_.clear();
}

SessionBus::~SessionBus() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (daemon_) {
        // Waiting after the kill makes sure the daemon is gone before the folder holding its
        // socket is deleted.
        g_subprocess_force_exit(daemon_);
        g_subprocess_wait(daemon_, nullptr, nullptr);
        g_object_unref(daemon_);
    }
    std::error_code ignored;
    if (!configuration_.empty()) std::filesystem::remove_all(configuration_.parent_path(), ignored);
}

std::optional<pid_t> SessionBus::owner(const std::string& name) const {
    if (!connection_) return std::nullopt;
    // Asks the bus itself which process holds the name. A name without an owner is answered with
    // an error, which becomes nullopt, as does a wait of more than 5 seconds.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

void SessionBus::activateAction(const std::string& applicationId, const std::string& objectPath,
                                const std::string& action) const {
    if (!connection_) return;
    // The two null pointers stand for empty arrays: no action parameter and no platform data.
    // NO_AUTO_START keeps the bus from launching an application that is not running; the call then
    // fails and nothing happens.
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, applicationId.c_str(), objectPath.c_str(), "org.gtk.Actions",
                                    "Activate", g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

// MARK: StagedTree and UserFolders

StagedTree::StagedTree(const std::filesystem::path& root) : root_(root) {
    // Worked out on the text alone: "/x/stage/bin" becomes "/x/stage/bin/.." and then "/x/stage/".
    const auto stage = (std::filesystem::path(KARVONA_STAGE_BIN) / "..").lexically_normal();
    // Whatever was at root_ is lost, so each tree needs a folder of its own.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Copies, not links: the programs find their tree from their own paths.
    std::filesystem::copy(stage, root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

void StagedTree::replaceWorkspacePage(const std::string& html) const {
    // Changes only this copy; the stage and other trees keep their page.
    writeFile(root_ / "share" / "karvona" / "Flow" / "editor.html", html);
}

UserFolders::UserFolders(const std::filesystem::path& root) : root_(root) {
    for (const char* folder : {"home", "config", "data", "cache", "state", "tmp"})
        std::filesystem::create_directories(root_ / folder);
    // The runtime folder lies directly in the temporary directory, not under root_, which keeps
    // the paths of sockets in it short: a Unix socket address has room for only about a hundred
    // bytes. mkdtemp also makes it accessible to its owner alone, as XDG_RUNTIME_DIR requires.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvrt-XXXXXX").string();
    if (mkdtemp(pattern.data())) runtime_ = pattern;
}

UserFolders::~UserFolders() {
    std::error_code ignored;
    // The folders under root_ are left for whoever supplied it.
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
}

Environment UserFolders::environment() const {
    // The nullopt entries cut the program off from the tester's own sound server, session bus and
    // Wayland display. DISPLAY is not listed, so it is inherited and windowsOfProcess looks at the
    // same X server. A test with a SessionBus has to put that bus's address in itself.
    return {
        {"HOME", (root_ / "home").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_RUNTIME_DIR", runtime().string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"PULSE_SERVER", std::nullopt},
        {"PULSE_SINK", std::nullopt},
        {"PULSE_SOURCE", std::nullopt},
        {"PULSE_PROP", std::nullopt},
        {"PULSE_COOKIE", std::nullopt},
        {"PULSE_RUNTIME_PATH", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_ACTIVATION_TOKEN", std::nullopt},
        {"DESKTOP_STARTUP_ID", std::nullopt},
    };
}

// MARK: ProgramRun

ProgramRun::ProgramRun(const std::vector<std::string>& argv, const Environment& environment,
                       const std::filesystem::path& logFolder)
    : outputFile_(logFolder / "output.txt"), errorFile_(logFolder / "errors.txt") {
    std::filesystem::create_directories(logFolder);
    GSubprocessLauncher* launcher = launcherWith(G_SUBPROCESS_FLAGS_STDIN_INHERIT, environment);
    // Files rather than pipes: a program that prints a lot cannot stall on a full pipe, and
    // output() can be read while it still runs.
    g_subprocess_launcher_set_stdout_file_path(launcher, outputFile_.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, errorFile_.c_str());
    GError* error = nullptr;
    const auto pointers = argvOf(argv);
    process_ = g_subprocess_launcher_spawnv(launcher, pointers.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
        startFailure_ = error->message;
        g_error_free(error);
        return;
    }
    // The callback writes through a pointer to exited_, so this object must stay where it is until
    // the callback has run.
    g_subprocess_wait_async(
        process_, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited_);
}

ProgramRun::~ProgramRun() {
    if (!process_) return;
    if (!exited_) {
        // A killed process still has to be reported through the main loop, or the callback would
        // later write into a destroyed object.
        g_subprocess_force_exit(process_);
        runUntil([&] { return exited_; });
    }
    // The wait callback holds a pointer to exited_; it has run by now.
    g_object_unref(process_);
}

pid_t ProgramRun::pid() const {
    // GLib gives no identifier once the process has ended, so -1 means either never started or
    // already gone.
    const gchar* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? static_cast<pid_t>(std::stol(id)) : -1;
}

int ProgramRun::exitStatus() const {
    // -1 covers a program that never started, is still running or was ended by a signal. exited_
    // is tested first because process_ may be null.
    if (!exited_ || !g_subprocess_get_if_exited(process_)) return -1;
    return g_subprocess_get_exit_status(process_);
}

bool ProgramRun::waitForExit(double timeoutSeconds) {
    // A program that failed to start gives false at once instead of using up the time-out.
    return process_ && runUntil([&] { return exited_; }, timeoutSeconds);
}

std::string ProgramRun::output() const { return readFile(outputFile_); }
std::string ProgramRun::errors() const { return readFile(errorFile_); }

// MARK: The native messaging host

std::string framed(const std::string& body) {
    // The length goes first, as four bytes in the machine's own order. On a little-endian machine
    // "{}" becomes 02 00 00 00 7b 7d.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

std::optional<Json> soleFrame(const std::string& output) {
    if (output.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, output.data(), sizeof length);
    // The frame must fill the output exactly. With a length of 2, six bytes pass, while five (cut
    // short) or seven (something printed after it) give nullopt.
    if (output.size() != 4 + static_cast<std::size_t>(length)) return std::nullopt;
    Json parsed = Json::parse(output.substr(4), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

HandlerExchange exchangeWithHandler(const std::filesystem::path& handler, const std::string& input,
                                    const Environment& environment,
                                    const std::optional<std::filesystem::path>& errorFile) {
    auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    // Standard error is piped only when no file was named; otherwise the file is read back after
    // the exit.
    if (!errorFile) flags = static_cast<GSubprocessFlags>(flags | G_SUBPROCESS_FLAGS_STDERR_PIPE);
    GSubprocessLauncher* launcher = launcherWith(flags, environment);
    if (errorFile) {
        std::filesystem::create_directories(errorFile->parent_path());
        g_subprocess_launcher_set_stderr_file_path(launcher, errorFile->c_str());
    }
    HandlerExchange result;
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, handler.c_str(), nullptr);
    g_object_unref(launcher);
    if (!process) {
        result.errors = error->message;
        g_error_free(error);
        return result;
    }
    // Both callbacks below write to this function's stack, so it may not return before they have
    // run.
    struct Exchange {
        bool done = false;
        GBytes* output = nullptr;
        GBytes* errors = nullptr;
    } exchange;
    GBytes* stdinBytes = g_bytes_new(input.data(), input.size());
    // Writes the input, closes the handler's stdin and collects its output together, so neither
    // side can block the other on a full pipe.
    g_subprocess_communicate_async(
        process, stdinBytes, nullptr,
        [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            auto* ex = static_cast<Exchange*>(data);
            g_subprocess_communicate_finish(G_SUBPROCESS(source), asyncResult, &ex->output, &ex->errors, nullptr);
            ex->done = true;
        },
        &exchange);
    g_bytes_unref(stdinBytes);
    bool exited = false;
    // The exit queries further down are valid only for a process that has ended, so the exit is
    // awaited as well as the output.
    g_subprocess_wait_async(
        process, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited);
    if (!runUntil([&] { return exchange.done && exited; })) {
        g_subprocess_force_exit(process);
        // The kill makes both operations finish; this second wait lets their callbacks run while
        // the locals still exist.
        runUntil([&] { return exchange.done && exited; });
        result.errors = "the handler did not finish; ";
    }
    if (errorFile) result.errors += readFile(*errorFile);
    // A stream that was not piped has null bytes and is skipped. Text is appended, so the note
    // about a handler that did not finish stays in front of its own errors.
    for (auto [bytes, text] :
         {std::pair{exchange.output, &result.output}, std::pair{exchange.errors, &result.errors}}) {
        if (!bytes) continue;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        text->append(data, size);
        g_bytes_unref(bytes);
    }
    // False when a signal ended the handler, in which case there is no exit status to read.
    result.exited = g_subprocess_get_if_exited(process);
    if (result.exited) result.exitStatus = g_subprocess_get_exit_status(process);
    g_object_unref(process);
    return result;
}

HandlerReply runHandler(const StagedTree& tree, const Json& message, const Environment& environment,
                        const std::filesystem::path& errorFile) {
    // The reply's JSON is empty unless the handler printed exactly one valid frame; exit data and
    // error text are passed on either way.
    HandlerExchange exchange = exchangeWithHandler(tree.handler(), framed(message.dump()), environment, errorFile);
    return {exchange.exited, exchange.exitStatus, soleFrame(exchange.output), std::move(exchange.errors)};
}

// MARK: ExtensionListener

ExtensionListener::ExtensionListener(const std::filesystem::path& runtimeDirectory) {
    const auto folder = runtimeDirectory / "karvona";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string path = (folder / "app.karvona.Karvona.Extension.sock").string();
    // A socket file left by an earlier listener would make bind fail, even with nobody listening
    // on it.
    std::filesystem::remove(path);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null has to fit too: where sun_path has 108 bytes, a path may have 107.
    if (path.size() >= sizeof address.sun_path) {
        failure_ = "socket path too long: " + path;
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Each datagram carries one whole message, so no length prefix is needed. Close-on-exec keeps
    // the programs a test starts from inheriting the socket.
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure_ = std::string("cannot listen on ") + path + ": " + std::strerror(errno);
        return;
    }
    // Started last, so after a failure above there is no thread and the destructor only closes
    // what was opened.
    thread_ = std::thread([this] { receive(); });
}

ExtensionListener::~ExtensionListener() {
    stop_ = true;
    // The thread must end before the socket is closed, or it could poll a descriptor number
    // already reused for something else.
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
}

void ExtensionListener::receive() {
    // 4 << 20 is 4,194,304 bytes, the longest message accepted.
    std::vector<char> buffer(4 << 20);
    while (!stop_) {
        pollfd ready{socket_, POLLIN, 0};
        // The 50 ms limit lets the thread see stop_ soon even when nothing arrives.
        if (::poll(&ready, 1, 50) <= 0) continue;
        // MSG_TRUNC returns the datagram's full length even if the buffer held less. A longer
        // message is thereby recognised and counted as malformed rather than parsed from its cut
        // text.
        const ssize_t size = ::recv(socket_, buffer.data(), buffer.size(), MSG_TRUNC);
        if (size < 0) continue;
        // Taken before parsing, so a large message is not stamped late.
        const double now = monotonicSeconds();
        Json parsed = static_cast<std::size_t>(size) > buffer.size()
                          ? Json(nullptr)
                          : Json::parse(buffer.data(), buffer.data() + size, nullptr, false);
        // Locked only after parsing, so readers do not wait for that work. Text that failed to
        // parse is not an object and is counted here too.
        std::lock_guard lock(mutex_);
        if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string() ||
            !parsed.contains("userInfo") || !parsed["userInfo"].is_object()) {
            ++malformed_;
            continue;
        }
        messages_.push_back({now, parsed["name"].get<std::string>(), std::move(parsed["userInfo"])});
    }
}

std::vector<ExtensionListener::Message> ExtensionListener::messages() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can go through it while the thread adds more.
    return messages_;
}

std::vector<ExtensionListener::Message> ExtensionListener::named(const std::string& name) const {
    std::vector<Message> found;
    // Moves out of the copy that messages() made; the stored messages stay intact and the order of
    // arrival is kept.
    for (auto& message : messages())
        if (message.name == name) found.push_back(std::move(message));
    return found;
}

std::vector<Json> ExtensionListener::statuses() const {
    std::vector<Json> found;
    // A "state" message without a status contributes null, so positions still match those of
    // named("state").
    for (const auto& message : named("state")) found.push_back(at(message.userInfo, "status"));
    return found;
}

int ExtensionListener::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

// MARK: Windows

namespace {

// Xlib's default handler ends the process on an error, such as a query about a window that has
// just closed.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

std::string windowTitle(Display* display, Window window) {
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The limit of 1024 counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    // Windows without the UTF-8 title may still have the older WM_NAME property.
    if (title.empty()) {
        char* fetched = nullptr;
        if (XFetchName(display, window, &fetched) && fetched) {
            title = fetched;
            XFree(fetched);
        }
    }
    return title;
}

}  // namespace

std::vector<TopLevelWindow> windowsOfProcess(pid_t pid) {
    std::vector<TopLevelWindow> windows;
    // A connection of its own, so these queries do not mix with GDK's requests and events.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return windows;
    // Windows may go away while they are looked at. The handler is global,
    // so GDK's is put back before GTK sees the loop again.
    auto previous = XSetErrorHandler(ignoreXError);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display), parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Lists only the root's direct children, from the bottom of the stack to the top. A window
    // that a window manager has put inside a frame is not among them.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, remaining = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &remaining, &data) != Success ||
                !data) {
                continue;
            }
            // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits,
            // hence the cast. Anything but a single such value counts as 0, which matches no
            // program's pid.
            const unsigned long owner = items == 1 && format == 32 ? *reinterpret_cast<unsigned long*>(data) : 0;
            XFree(data);
            if (owner != static_cast<unsigned long>(pid)) continue;
            XWindowAttributes attributes{};
            // If the window vanished in the meantime this query fails, and the window is listed as
            // not viewable.
            const bool known = XGetWindowAttributes(display, children[i], &attributes) != 0;
            windows.push_back(
                {children[i], windowTitle(display, children[i]), known && attributes.map_state == IsViewable});
        }
        if (children) XFree(children);
    }
    // Waits for errors still on their way, so they reach the ignoring handler before the previous
    // one returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return windows;
}

std::vector<std::string> shownWindowTitles(pid_t pid) {
    std::vector<std::string> titles;
    // Hidden windows are left out, while a visible one without a title gives an empty string.
    for (const auto& window : windowsOfProcess(pid))
        if (window.viewable) titles.push_back(window.title);
    return titles;
}

WindowCreationWatch::WindowCreationWatch() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // The server has taken up the selection when this returns, so a window created by a program
    // started afterwards is not missed.
    XSync(display, False);
    display_ = display;
}

WindowCreationWatch::~WindowCreationWatch() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

int WindowCreationWatch::created() {
    auto* display = static_cast<Display*>(display_);
    if (!display) return 0;
    // Brings in the events the server has already produced, so windows created before this call
    // are counted.
    XSync(display, False);
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        // The total grows over the watch's lifetime and is not reset by reading. It covers
        // top-level windows of any client, including ones that have since been closed, which
        // windowsOfProcess could not show.
        if (event.type == CreateNotify) ++created_;
    }
    return created_;
}

// MARK: JSON

Json at(const Json& value, const std::string& path) {
    // Follows object keys separated by dots: in {"a": {"b": 1}}, "a.b" gives 1 and "a.c" gives
    // null. An empty path returns the whole value. Arrays cannot be entered, and a missing key
    // looks the same as a stored null.
    const Json* current = &value;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (!current->is_object() || !current->contains(part)) return nullptr;
        current = &(*current)[part];
    }
    return *current;
}

}  // namespace karvona::platform::testing
