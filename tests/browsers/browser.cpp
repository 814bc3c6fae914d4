/*
 * Starts a real Chromium or Firefox on a given profile and drives it over a WebSocket with JSON
 * commands, DevTools for the one and WebDriver BiDi for the other. The constructor launches the
 * program, waits until its log shows the protocol address, and connects; the tab, input, script
 * and screenshot methods then go through call(). Replies, events and the end of the process arrive
 * as GLib callbacks, which run while spinUntil() iterates the main context, so waiting is what
 * makes progress happen. Failures return an empty or false result with the reason in failure_, or
 * in the Evaluation for scripts. The destructor closes the browser and waits for its process.
 */
#include "browsers/browser.h"

#include <algorithm>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace karvona::testing {

using Json = nlohmann::json;

namespace {

// A file that is missing or cannot be opened reads as an empty string. The callers rely on this
// for a new profile without prefs.js and for a folder without a manifest.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Iterates the thread's default context until done() or the time-out.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    // The GLib clock counts microseconds, so a time-out of 0.05 seconds adds 50000.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    // The condition is tested before the clock, so a result that came with the last iteration
    // still counts.
    while (!done()) {
        if (g_get_monotonic_time() >= deadline) return false;
        // The iteration does not block, because done() may depend on something that wakes no GLib
        // source, such as text in a log file. The 2 ms sleep is taken only when nothing was
        // dispatched, so a burst of messages is handled without delay.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// Also names the log file and appears in failure messages, besides being the command looked up in
// PATH.
std::string programName(BrowserEngine engine) { return engine == BrowserEngine::Chromium ? "chromium" : "firefox-esr"; }

// The id Chromium derives from bytes: the first 128 bits of their SHA-256,
// each hex digit written as a letter from "a" to "p".
std::string chromiumIdOf(const guchar* data, gsize size) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, data, static_cast<gssize>(size));
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    std::string id;
    // 32 hex digits are 128 bits. "0" to "9" become "a" to "j" and "a" to "f" become "k" to "p": a
    // "3" gives "d", and a "c" counts as 12 and gives "m".
    for (char c : hex.substr(0, 32)) id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    return id;
}

// Parsing with exceptions turned off gives a discarded value for bad or missing text. That is not
// an object, so callers get an empty object and can look keys up without further checks.
Json readManifest(const std::filesystem::path& folder) {
    Json manifest = Json::parse(readText(folder / "manifest.json"), nullptr, false);
    return manifest.is_object() ? manifest : Json::object();
}

// The address Firefox gave an add-on in a profile used before, so that a
// profile kept from one run to the next keeps its add-on's pages where they were.
std::string storedAddonUuid(const std::filesystem::path& profile, const std::string& id) {
    // The raw string needs the delimiter "re" because the pattern itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::regex stored(R"re(user_pref\("extensions\.webextensions\.uuids", "(.*)"\);)re");
    std::istringstream lines(readText(profile / "prefs.js"));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, stored)) continue;
        // The value is a JavaScript string holding JSON.
        const Json uuids = Json::parse("\"" + match[1].str() + "\"", nullptr, false);
        // The second parse reads the JSON that the first one unescaped. For example,
        // {\"x@y\":\"123\"} in the file becomes {"x@y":"123"}, and looking up x@y gives 123.
        const Json map = uuids.is_string() ? Json::parse(uuids.get<std::string>(), nullptr, false) : Json();
        if (map.is_object() && map.contains(id) && map[id].is_string()) return map[id].get<std::string>();
    }
    // An empty result makes launch() generate a new address.
    return {};
}

// The key names of the WebDriver key codes and the DevTools key events.
struct Key {
    const char* name;
    const char* webDriver;
    const char* code;
    int keyCode;
    // Null for keys that type nothing; press() then chooses a different event type.
    const char* text;
};
constexpr Key kKeys[] = {
    {"Enter", "\xEE\x80\x87", "Enter", 13, "\r"},
    {"Tab", "\xEE\x80\x84", "Tab", 9, nullptr},
    {"Escape", "\xEE\x80\x8C", "Escape", 27, nullptr},
    {" ", " ", "Space", 32, " "},
    {"ArrowUp", "\xEE\x80\x93", "ArrowUp", 38, nullptr},
    {"ArrowDown", "\xEE\x80\x95", "ArrowDown", 40, nullptr},
    {"ArrowLeft", "\xEE\x80\x92", "ArrowLeft", 37, nullptr},
    {"ArrowRight", "\xEE\x80\x94", "ArrowRight", 39, nullptr},
};

}  // namespace

// MARK: The remote protocol's WebSocket

struct Browser::Connection {
    SoupSession* session = nullptr;
    SoupWebsocketConnection* socket = nullptr;
    std::string error;
    // Set by the socket's "closed" signal, which ends the waits in call() and waitForEvent()
    // before their time-out.
    bool closed = false;
    int nextId = 1;
    // Keyed by the id of the command, so nested or overlapping calls each find their own answer.
    std::map<int, Json> replies;
    std::deque<Json> events;

    ~Connection() {
        if (socket) {
            // The handlers go first, so that closing the socket cannot call back into an object
            // that is being destroyed.
            g_signal_handlers_disconnect_by_data(socket, this);
            if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(socket);
        }
        if (session) g_object_unref(session);
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        auto* self = static_cast<Connection*>(data);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Nothing may throw across GLib's signal emission.
        Json message = Json::parse(text, text + size, nullptr, false);
        if (!message.is_object()) return;
        // An integer "id" marks the answer to a command and "method" marks an event. Anything else
        // is dropped.
        if (message.contains("id") && message["id"].is_number_integer()) {
            const int id = message["id"].get<int>();
            self->replies[id] = std::move(message);
        } else if (message.contains("method")) {
            self->events.push_back(std::move(message));
            // Nobody waits for old events; a page logging a lot must not grow this.
            if (self->events.size() > 2000) self->events.pop_front();
        }
    }

    static void onClosed(SoupWebsocketConnection*, gpointer data) { static_cast<Connection*>(data)->closed = true; }

    // Blocks by iterating the main context until the handshake has succeeded, failed or timed out.
    // On false, `error` says why.
    bool open(const std::string& url, double timeoutSeconds) {
        session = soup_session_new();
        // The loopback needs no proxy, and asking the desktop for one costs time.
        soup_session_set_proxy_resolver(session, nullptr);
        SoupMessage* request = soup_message_new("GET", url.c_str());
        if (!request) {
            error = "not a WebSocket address: " + url;
            return false;
        }
        // The callback writes to these two locals through a raw pointer, so this function must not
        // return while the connect is still pending.
        bool done = false;
        struct Pending {
            Connection* self;
            bool* done;
        } pending{this, &done};
        soup_session_websocket_connect_async(
            session, request, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* failure = nullptr;
                // The finish call hands over a reference to the socket, which the destructor
                // releases. On failure it returns null and sets `failure`, which has to be freed
                // here.
                p->self->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &failure);
                if (!p->self->socket) {
                    p->self->error = failure->message;
                    g_error_free(failure);
                }
                *p->done = true;
            },
            &pending);
        g_object_unref(request);
        if (!spinUntil([&] { return done; }, timeoutSeconds)) {
            error = "the remote protocol did not answer at " + url;
            // The pending connect still points here: let it finish first.
            spinUntil([&] { return done; }, 30);
            return false;
        }
        // The callback has run but the handshake failed, and `error` already holds the reason.
        if (!socket) return false;
        // Screenshots and large results are bigger than the default limit.
        g_object_set(socket, "max-incoming-payload-size", static_cast<guint64>(0), nullptr);
        // No command has been sent yet, so no reply can arrive before these handlers are
        // connected.
        g_signal_connect(socket, "message", G_CALLBACK(onMessage), this);
        g_signal_connect(socket, "closed", G_CALLBACK(onClosed), this);
        return true;
    }
};

// MARK: Browser

std::optional<std::string> browserProgram(BrowserEngine engine) {
    const char* variable = engine == BrowserEngine::Chromium ? "CHROMIUM" : "FIREFOX";
    // The environment variable wins over PATH and is taken as it stands. Set but empty counts as
    // not set.
    if (const char* given = g_getenv(variable); given && *given) return std::string(given);
    gchar* found = g_find_program_in_path(programName(engine).c_str());
    if (!found) return std::nullopt;
    std::string path = found;
    g_free(found);
    return path;
}

// Works the id out beforehand, so that extension pages can be addressed without asking the
// browser. A "key" in the manifest fixes the id wherever the folder lies; without one the id
// depends on the folder's path.
std::string chromiumExtensionId(const std::filesystem::path& folder) {
    const Json manifest = readManifest(folder);
    if (manifest.contains("key") && manifest["key"].is_string()) {
        gsize size = 0;
        guchar* key = g_base64_decode(manifest["key"].get<std::string>().c_str(), &size);
        std::string id = chromiumIdOf(key, size);
        g_free(key);
        return id;
    }
    // The id is a hash of the path's text, so different spellings of one folder must be made equal
    // first: "/a/./b/../c" becomes "/a/c".
    const std::string path = std::filesystem::absolute(folder).lexically_normal().string();
    return chromiumIdOf(reinterpret_cast<const guchar*>(path.data()), path.size());
}

// A failed launch leaves its reason in failure_ and no connection, so later commands fail as not
// connected.
Browser::Browser(BrowserOptions options) : options_(std::move(options)) { launch(); }

Browser::~Browser() { stop(); }

// GIO gives the identifier as text and returns null once the process has ended, which becomes -1
// here, as does a browser that never started.
pid_t Browser::pid() const {
    const gchar* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? static_cast<pid_t>(std::stol(id)) : -1;
}

std::string Browser::log() const { return logFile_.empty() ? std::string() : readText(logFile_); }

// Chromium uses the extension's id as the host. Firefox uses a UUID that belongs to the profile,
// not the add-on's id. Both are set in launch(), so the address has a meaning only for a browser
// launched with an extension.
std::string Browser::extensionPage(const std::string& path) const {
    if (options_.engine == BrowserEngine::Chromium) return "chrome-extension://" + extensionId_ + "/" + path;
    return "moz-extension://" + extensionUuid_ + "/" + path;
}

// Works in a fixed order: build the arguments and the profile, start the process, wait for the
// protocol address in the log, connect, then wait for the extension or install it. Each step that
// fails sets failure_ and returns, and a process already started by then is ended by stop().
void Browser::launch() {
    const bool chromium = options_.engine == BrowserEngine::Chromium;
    const auto program = browserProgram(options_.engine);
    if (!program) {
        failure_ = programName(options_.engine) + " is not installed (Debian package \"" +
                   (chromium ? "chromium" : "firefox-esr") + "\")";
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(options_.profile, ignored);
    // By default the log lies beside the profile and not inside it.
    const auto logFolder = options_.logFolder.empty() ? options_.profile.parent_path() : options_.logFolder;
    std::filesystem::create_directories(logFolder, ignored);
    logFile_ = logFolder / (programName(options_.engine) + ".log");

    std::vector<std::string> argv{*program};
    if (chromium) {
        // Chromium's singleton socket goes into TMPDIR, and a socket's path
        // must fit in 108 bytes.
        std::string tmp = g_getenv("TMPDIR") ? g_getenv("TMPDIR") : "/tmp";
        // The browser's own environment overrides the one of this process. An entry without a
        // value means that TMPDIR will be unset for the browser, so /tmp is assumed.
        if (auto given = options_.environment.find("TMPDIR"); given != options_.environment.end())
            tmp = given->second.value_or("/tmp");
        // 60 of the 108 bytes for the folder leave 48 for the names that Chromium appends.
        if (tmp.size() > 60) {
            failure_ = "TMPDIR " + tmp + " is too long for Chromium's sockets; give the browser a shorter one";
            return;
        }
        if (options_.headless) argv.push_back("--headless=new");
        // Port 0 lets the browser choose a free port, so several can run at once. The number is
        // then known only from the line the browser prints.
        for (const char* flag : {"--remote-debugging-port=0", "--no-first-run", "--no-default-browser-check",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 "--disable-search-engine-choice-screen", "--password-store=basic"})
            argv.push_back(flag);
        argv.push_back("--user-data-dir=" + options_.profile.string());
        if (options_.allowAutoplay) argv.push_back("--autoplay-policy=no-user-gesture-required");
        if (options_.extension) {
            argv.push_back("--load-extension=" + options_.extension->string());
            extensionId_ = chromiumExtensionId(*options_.extension);
        }
        // Chromium refuses to run as root inside its sandbox.
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
    } else {
        if (options_.headless) argv.push_back("--headless");
        // --remote-allow-system-access lets the remote protocol open the
        // extension's own pages; a test-only switch.
        for (const char* flag : {"--no-remote", "--remote-debugging-port=0", "--remote-allow-system-access"})
            argv.push_back(flag);
        argv.push_back("--profile");
        argv.push_back(options_.profile.string());
        // The values are written into user.js as they stand, as JavaScript literals. A string
        // therefore carries its own quotes, as "ignore" does, while numbers and booleans have
        // none.
        std::map<std::string, std::string> preferences = {
            {"browser.shell.checkDefaultBrowser", "false"},
            {"browser.aboutwelcome.enabled", "false"},
            {"browser.startup.homepage_override.mstone", "\"ignore\""},
            {"datareporting.policy.dataSubmissionEnabled", "false"},
            {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
            {"app.update.disabledForTesting", "true"},
            {"extensions.update.enabled", "false"},
        };
        if (options_.allowAutoplay) {
            preferences["media.autoplay.default"] = "0";
            preferences["media.autoplay.blocking_policy"] = "0";
            preferences["media.autoplay.block-webaudio"] = "false";
            preferences["media.block-autoplay-until-in-foreground"] = "false";
        }
        // The pages of an add-on installed here, or of one the browser finds
        // itself (installed for every user), get a known address.
        if (options_.extension || !options_.extensionId.empty()) {
            extensionId_ = options_.extensionId;
            // With no id given, the outer condition guarantees that `extension` is set, so it can
            // be dereferenced. A packed add-on is not opened, so its id has to come from the
            // options.
            if (extensionId_.empty() && std::filesystem::is_directory(*options_.extension)) {
                const Json manifest = readManifest(*options_.extension);
                const Json id = manifest.value("/browser_specific_settings/gecko/id"_json_pointer, Json());
                if (id.is_string()) extensionId_ = id.get<std::string>();
            }
            if (extensionId_.empty()) {
                failure_ = "the Firefox add-on's id is not known; give it in extensionId";
                return;
            }
            // An address from an earlier run is reused; otherwise pages kept under the old one,
            // and data stored for it, would no longer match.
            extensionUuid_ = storedAddonUuid(options_.profile, extensionId_);
            if (extensionUuid_.empty()) {
                gchar* uuid = g_uuid_string_random();
                extensionUuid_ = uuid;
                g_free(uuid);
            }
            // The inverse of storedAddonUuid(): the inner dump turns the map into JSON text, and
            // the outer one quotes that text as a JavaScript string.
            preferences["extensions.webextensions.uuids"] = Json(Json{{extensionId_, extensionUuid_}}.dump()).dump();
        }
        // The remote protocol leaves extensions.enabledScopes at 5 in the
        // profile, which keeps out the add-ons installed for every user (scope
        // 8) at the next start of that profile; the add-on Firefox is to
        // find there needs all of them again, as Firefox has them by default.
        if (!options_.extension && !options_.extensionId.empty()) preferences["extensions.enabledScopes"] = "15";
        // Applied last, so a caller's preference replaces the default of the same name.
        for (const auto& [name, value] : options_.firefoxPreferences) preferences[name] = value;
        // Rewritten at every launch, so settings from a previous run do not linger in this file.
        // The stream closes at the end of this block, which puts the whole file on disk before
        // Firefox starts.
        std::ofstream user(options_.profile / "user.js", std::ios::trunc);
        for (const auto& [name, value] : preferences)
            user << "user_pref(" << Json(name).dump() << ", " << value << ");\n";
    }
    // The caller's arguments follow the built-in ones and precede the page to open.
    for (const auto& argument : options_.arguments) argv.push_back(argument);
    argv.push_back("about:blank");

    // Standard error is merged into standard output, so the log file receives the address line
    // whichever of the two the browser prints it to.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    // An entry without a value removes the variable from the browser's environment, which is
    // different from setting it to an empty string.
    for (const auto& [name, value] : options_.environment) {
        if (value)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    g_subprocess_launcher_set_stdout_file_path(launcher, logFile_.c_str());
    // These pointers borrow from `argv`, which must not change until the process has been spawned.
    // The launcher expects a null pointer at the end.
    std::vector<const gchar*> pointers;
    for (const auto& arg : argv) pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, pointers.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
        failure_ = error->message;
        g_error_free(error);
        return;
    }
    // The callback writes to exited_ through a raw pointer, so this object must neither move nor
    // go away before the process ends; stop() waits for that. The flag changes only while the main
    // context is being iterated.
    g_subprocess_wait_async(
        process_, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited_);

    // Both print the address of their remote protocol once it listens.
    const std::regex listening(chromium ? "DevTools listening on (ws://\\S+)"
                                        : "WebDriver BiDi listening on (ws://\\S+)");
    std::smatch match;
    // `match` holds iterators into this string, so it lives outside the lambda and stays unchanged
    // once the address has been found.
    std::string text;
    const bool heard = spinUntil(
        [&] {
            text = log();
            return exited_ || std::regex_search(text, match, listening);
        },
        options_.startTimeoutSeconds);
    // The wait also ends with true when the process exits, so exited_ is tested separately. The
    // log text is added to the message because it usually tells why the start failed.
    if (!heard || exited_) {
        failure_ = (exited_ ? "the browser ended at start-up:\n" : "the browser did not start in time:\n") + text;
        return;
    }
    // Chromium prints the complete address of its endpoint. Firefox prints just the host and port,
    // and BiDi sessions are opened under "/session".
    const std::string url = match[1].str() + (chromium ? "" : "/session");

    // Kept in a local until it is open, so connection_ is never set to one that failed.
    auto connection = std::make_unique<Connection>();
    if (!connection->open(url, 20)) {
        failure_ = "cannot reach the browser's remote protocol: " + connection->error;
        return;
    }
    connection_ = std::move(connection);

    if (chromium) {
        if (!extensionId_.empty()) {
            // The extension's background starts with the browser; a page of
            // it opened earlier than that may not find it yet.
            const std::string prefix = "chrome-extension://" + extensionId_ + "/";
            // The condition itself sends a command, so spinUntil() runs nested inside spinUntil();
            // this works because each iteration is non-blocking and replies are matched by id. The
            // result is not looked at: after 10 seconds without the extension, the launch goes on.
            spinUntil(
                [&] {
                    auto targets = call("Target.getTargets", Json::object());
                    if (!targets) return true;
                    for (const auto& target : targets->value("targetInfos", Json::array()))
                        if (target.value("url", "").rfind(prefix, 0) == 0) return true;
                    return false;
                },
                10);
        }
        return;
    }
    // BiDi needs a session before the other commands used here. call() has already set failure_
    // when this fails.
    if (!call("session.new", {{"capabilities", Json::object()}})) {
        connection_.reset();
        return;
    }
    if (options_.extension) {
        // Anything that is not a directory is taken for a packed add-on, which BiDi installs under
        // a different type.
        const bool archive = !std::filesystem::is_directory(*options_.extension);
        auto installed = call(
            "webExtension.install",
            {{"extensionData", {{"type", archive ? "archivePath" : "path"}, {"path", options_.extension->string()}}}});
        if (!installed) {
            connection_.reset();
            return;
        }
        // The UUID preference was written for extensionId_. If the add-on had installed under
        // another id, extensionPage() would point at an address that does not exist.
        if (installed->value("extension", "") != extensionId_) {
            failure_ = "the add-on installed as " + installed->dump() + ", not as " + extensionId_;
            connection_.reset();
        }
    }
}

// The single way to send a command: it numbers the message, sends it, and iterates the main
// context until the reply with that number is there. Events that come in meanwhile are queued for
// waitForEvent(). On failure it returns nothing and leaves the reason, prefixed with the method's
// name, in failure_.
std::optional<Json> Browser::call(const std::string& method, Json params, const std::string& session,
                                  double timeoutSeconds) {
    if (!connection_ || connection_->closed) {
        failure_ = method + ": the browser is not connected";
        return std::nullopt;
    }
    Connection& c = *connection_;
    const int id = c.nextId++;
    Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Chromium's tab commands name their tab by session id at the top level of the message.
    // Browser-wide commands leave it out, and Firefox gets its tab as "context" inside the
    // parameters.
    if (!session.empty()) message["sessionId"] = session;
    soup_websocket_connection_send_text(c.socket, message.dump().c_str());
    if (!spinUntil([&] { return c.replies.count(id) || c.closed; }, timeoutSeconds)) {
        failure_ = method + ": no answer in time";
        return std::nullopt;
    }
    // Looks at the reply and not at `closed`: an answer that arrived just before the connection
    // ended is still used.
    if (!c.replies.count(id)) {
        failure_ = method + ": the browser closed the connection";
        return std::nullopt;
    }
    Json reply = std::move(c.replies[id]);
    c.replies.erase(id);
    // DevTools: {"error": {"message"}}; BiDi: {"type": "error", "error", "message"}.
    if (reply.contains("error")) {
        const Json& e = reply["error"];
        // In DevTools the error is an object with its own message. In BiDi it is a short code, and
        // the message stands beside it in the reply.
        failure_ = method + ": " + (e.is_object() ? e.value("message", e.dump()) : reply.value("message", e.dump()));
        return std::nullopt;
    }
    return reply.value("result", Json::object());
}

// Searches the queue from the oldest event, so one that arrived before this call is found at once.
// Only the match is removed; the others stay for later calls. An empty `session` accepts the event
// from any tab.
std::optional<Json> Browser::waitForEvent(const std::string& method, const std::string& session,
                                          double timeoutSeconds) {
    std::optional<Json> found;
    spinUntil(
        [&] {
            // Returning true here just ends the wait; `found` stays empty and the caller gets a
            // failure.
            if (!connection_ || connection_->closed) return true;
            auto& events = connection_->events;
            for (auto it = events.begin(); it != events.end(); ++it) {
                if ((*it)["method"] == method && (session.empty() || it->value("sessionId", "") == session)) {
                    found = it->value("params", Json::object());
                    // Erasing invalidates the iterator, so the loop must be left right away.
                    events.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeoutSeconds);
    if (!found) failure_ = "no " + method + " in time";
    return found;
}

// Returns the handle that the other methods expect as `tab`: a DevTools session id for Chromium, a
// browsing context for Firefox, or an empty string on failure. The tab starts blank so that its
// size is already set when the real page loads. A width of 0 or less keeps the browser's own size.
std::string Browser::openTab(const std::string& url, int width, int height, double scale) {
    if (options_.engine == BrowserEngine::Chromium) {
        auto target = call("Target.createTarget", {{"url", "about:blank"}});
        if (!target) return {};
        const std::string targetId = target->value("targetId", "");
        // "flatten" makes the tab's messages travel over this same socket, marked with a session
        // id, which is what call() and waitForEvent() work with.
        auto attached = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
        if (!attached) return {};
        const std::string tab = attached->value("sessionId", "");
        // Closing and activating need the target id, while everything else uses the session id, so
        // the pair is kept.
        targets_[tab] = targetId;
        if (!call("Page.enable", Json::object(), tab)) return {};
        if (width > 0 &&
            !call("Emulation.setDeviceMetricsOverride",
                  {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}}, tab))
            return {};
        // A load event left over from the blank page would otherwise end the wait below before the
        // real page has loaded. This empties the queue for all tabs, so an event needed from
        // another tab has to be fetched first.
        connection_->events.clear();
        auto navigated = call("Page.navigate", {{"url", url}}, tab);
        if (!navigated) return {};
        // The command itself succeeds even when the page cannot be reached; the reason then comes
        // inside the result.
        if (navigated->contains("errorText")) {
            failure_ = "cannot open " + url + ": " + (*navigated)["errorText"].dump();
            return {};
        }
        if (!waitForEvent("Page.loadEventFired", tab, 20)) return {};
        return tab;
    }
    auto created = call("browsingContext.create", {{"type", "tab"}});
    if (!created) return {};
    const std::string tab = created->value("context", "");
    if (width > 0 &&
        !call("browsingContext.setViewport",
              {{"context", tab}, {"viewport", {{"width", width}, {"height", height}}}, {"devicePixelRatio", scale}}))
        return {};
    // With "complete" the reply comes after the page has loaded, so no separate event is awaited
    // as it is for Chromium.
    if (!call("browsingContext.navigate", {{"context", tab}, {"url", url}, {"wait", "complete"}})) return {};
    return tab;
}

void Browser::closeTab(const std::string& tab) {
    if (options_.engine == BrowserEngine::Chromium) {
        // An unknown handle is ignored. The check also keeps operator[] from adding an empty entry
        // for it.
        if (targets_.count(tab)) call("Target.closeTarget", {{"targetId", targets_[tab]}});
        targets_.erase(tab);
    } else {
        call("browsingContext.close", {{"context", tab}});
    }
}

bool Browser::activate(const std::string& tab) {
    if (options_.engine == BrowserEngine::Firefox)
        return call("browsingContext.activate", {{"context", tab}}).has_value();
    if (!targets_.count(tab)) {
        failure_ = "no such tab";
        return false;
    }
    return call("Target.activateTarget", {{"targetId", targets_[tab]}}).has_value();
}

// Attaches to a page that the browser or an extension opened by itself, and returns a handle like
// that of openTab(). It polls until a page whose address begins with `prefix` appears.
std::string Browser::attachPage(const std::string& prefix, double timeoutSeconds) {
    if (options_.engine != BrowserEngine::Chromium) {
        failure_ = "only Chromium's pages can be attached to";
        return {};
    }
    std::string targetId;
    spinUntil(
        [&] {
            auto targets = call("Target.getTargets", Json::object());
            // A failed command ends the wait, and the message call() left in failure_ is kept
            // below.
            if (!targets) return true;
            for (const auto& target : targets->value("targetInfos", Json::array())) {
                const std::string id = target.value("targetId", "");
                // Pages that already have a handle are passed over, so a second call with the same
                // prefix finds the next page and not the first one again.
                const bool known = std::any_of(targets_.begin(), targets_.end(),
                                               [&](const auto& entry) { return entry.second == id; });
                // The loop does not stop at a match, so among several new pages the last one
                // listed is taken.
                if (!known && target.value("type", "") == "page" && target.value("url", "").rfind(prefix, 0) == 0)
                    targetId = id;
            }
            return !targetId.empty();
        },
        timeoutSeconds);
    if (targetId.empty()) {
        if (failure_.empty()) failure_ = "no page at " + prefix;
        return {};
    }
    auto attached = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    if (!attached) return {};
    const std::string tab = attached->value("sessionId", "");
    targets_[tab] = targetId;
    return tab;
}

// Gives the same result for both engines by letting the page turn the value into JSON text itself.
// The expression `1 + 1` comes back as the string "2" and is parsed to the number 2. A promise is
// awaited first, and an exception in the page ends up in the error text.
Evaluation Browser::evaluate(const std::string& tab, const std::string& expression, double timeoutSeconds) {
    // The newline before the closing parenthesis keeps a trailing // comment in the expression
    // from swallowing it. undefined is replaced because JSON.stringify would return undefined for
    // it and not a string.
    const std::string wrapped = "(async () => { const v = await (" + expression +
                                "\n); return JSON.stringify(v === undefined ? null : v); })()";
    std::optional<Json> result;
    Evaluation evaluation;
    std::string text;
    if (options_.engine == BrowserEngine::Chromium) {
        // The evaluation counts as a user gesture, so the page may use functions that browsers
        // allow only after a click or key press. Firefox gets the same through "userActivation".
        result = call("Runtime.evaluate",
                      {{"expression", wrapped}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}},
                      tab, timeoutSeconds);
        if (!result) return {nullptr, failure_};
        if (result->contains("exceptionDetails")) {
            const Json& d = (*result)["exceptionDetails"];
            const Json exception = d.value("exception", Json::object());
            // The description of the thrown value is preferred since it names the error; the
            // general text serves when there is none.
            return {nullptr, exception.value("description", d.value("text", "an exception"))};
        }
        // The default is the four letters of JSON's null as a string, so a missing value passes
        // the same string test and parses to null.
        const Json value = result->value("/result/value"_json_pointer, Json("null"));
        text = value.is_string() ? value.get<std::string>() : "null";
    } else {
        result = call(
            "script.evaluate",
            {{"expression", wrapped}, {"target", {{"context", tab}}}, {"awaitPromise", true}, {"userActivation", true}},
            {}, timeoutSeconds);
        if (!result) return {nullptr, failure_};
        if (result->value("type", "") == "exception") {
            const Json said = result->value("/exceptionDetails/text"_json_pointer, Json());
            return {nullptr, said.is_string() ? said.get<std::string>() : "an exception"};
        }
        const Json value = result->value("/result/value"_json_pointer, Json("null"));
        text = value.is_string() ? value.get<std::string>() : "null";
    }
    evaluation.value = Json::parse(text, nullptr, false);
    if (evaluation.value.is_discarded()) return {nullptr, "the result is not JSON: " + text};
    return evaluation;
}

// Evaluates the expression repeatedly until it gives a truthy value, and at least once even with a
// time-out of 0. An error does not end the wait, because a page that is still loading may not have
// what the expression needs. The last result is returned either way, so the caller must check it.
Evaluation Browser::waitFor(const std::string& tab, const std::string& expression, double timeoutSeconds) {
    Evaluation last;
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
    for (;;) {
        last = evaluate(tab, expression);
        const Json& v = last.value;
        // Follows JavaScript: null, false, 0 and the empty string are falsy, while empty arrays
        // and objects count as true.
        const bool truthy = last.ok() && !v.is_null() && v != false && v != 0 && v != "";
        if (truthy || g_get_monotonic_time() >= deadline || !connection_ || connection_->closed) return last;
        // A pause of 50 ms that still handles incoming messages, which a plain sleep would not.
        spinUntil([] { return false; }, 0.05);
    }
}

bool Browser::click(const std::string& tab, const std::string& selector) {
    // The selector is dumped as JSON to become a quoted JavaScript string, so quotes inside it do
    // no harm. The element is scrolled into view before it is measured, because the click needs
    // coordinates within the viewport. A left edge of 100 and a width of 40 give x = 120.
    const Evaluation box = evaluate(tab, "(() => { const n = document.querySelector(" + Json(selector).dump() +
                                             "); if (!n) return null; n.scrollIntoView({block: 'center'}); "
                                             "const r = n.getBoundingClientRect(); "
                                             "return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    if (!box.ok() || !box.value.is_object() || !box.value["x"].is_number() || !box.value["y"].is_number()) {
        failure_ = box.ok() ? "nothing to click matches " + selector + ": " + box.value.dump() : box.error;
        return false;
    }
    const double x = box.value["x"].get<double>(), y = box.value["y"].get<double>();
    if (options_.engine == BrowserEngine::Chromium) {
        // The pointer moves there first, so the page sees it arrive before the press, as with a
        // real mouse. The button counts as held only during the press, and a click count of 1 on
        // press and release makes the pair a click.
        for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
            const bool moving = std::string(type) == "mouseMoved";
            if (!call("Input.dispatchMouseEvent",
                      {{"type", type},
                       {"x", x},
                       {"y", y},
                       {"button", moving ? "none" : "left"},
                       {"buttons", std::string(type) == "mousePressed" ? 1 : 0},
                       {"clickCount", moving ? 0 : 1}},
                      tab))
                return false;
        }
        return true;
    }
    // The pointer goes to whole pixels here, so the position is rounded; the centre of an element
    // is rarely affected by that.
    const Json actions = Json::array({{{"type", "pointerMove"}, {"x", std::lround(x)}, {"y", std::lround(y)}},
                                      {{"type", "pointerDown"}, {"button", 0}},
                                      {{"type", "pointerUp"}, {"button", 0}}});
    return call("input.performActions", {{"context", tab},
                                         {"actions", Json::array({{{"type", "pointer"},
                                                                   {"id", "mouse"},
                                                                   {"parameters", {{"pointerType", "mouse"}}},
                                                                   {"actions", actions}}})}})
        .has_value();
}

// Accepts a name from the key table or any single character, and sends a press followed by a
// release.
bool Browser::press(const std::string& tab, const std::string& key) {
    const Key* known = nullptr;
    for (const auto& k : kKeys)
        if (key == k.name) known = &k;
    // Counts characters and not bytes, so "é" with its two bytes in UTF-8 is accepted while "ab"
    // is refused.
    if (!known && g_utf8_strlen(key.c_str(), -1) != 1) {
        failure_ = "no such key: " + key;
        return false;
    }
    if (options_.engine == BrowserEngine::Chromium) {
        Json down = {{"key", key}};
        if (known) {
            down["code"] = known->code;
            down["windowsVirtualKeyCode"] = known->keyCode;
            if (known->text) down["text"] = known->text;
        } else {
            down["text"] = key;
        }
        // Copied before the type is set, and without the text, because the character belongs to
        // the press alone.
        Json up = down;
        up.erase("text");
        // Enter carries text and is sent as "keyDown"; Tab has none and goes as "rawKeyDown",
        // which enters no character.
        down["type"] = down.contains("text") ? "keyDown" : "rawKeyDown";
        up["type"] = "keyUp";
        return call("Input.dispatchKeyEvent", down, tab) && call("Input.dispatchKeyEvent", up, tab);
    }
    const std::string value = known ? known->webDriver : key;
    const Json actions = Json::array({{{"type", "keyDown"}, {"value", value}}, {{"type", "keyUp"}, {"value", value}}});
    return call("input.performActions",
                {{"context", tab},
                 {"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}})
        .has_value();
}

// `scheme` is passed on unchecked as the value of the media feature, for example "dark".
bool Browser::emulateColorScheme(const std::string& tab, const std::string& scheme) {
    if (options_.engine != BrowserEngine::Chromium) {
        failure_ = "only Chromium emulates a colour scheme";
        return false;
    }
    return call("Emulation.setEmulatedMedia",
                {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}}, tab)
        .has_value();
}

bool Browser::screenshot(const std::string& tab, const std::filesystem::path& file) {
    const auto shot = options_.engine == BrowserEngine::Chromium
                          ? call("Page.captureScreenshot", {{"format", "png"}}, tab)
                          : call("browsingContext.captureScreenshot", {{"context", tab}});
    // Both protocols return the image as base64 text under "data", so the rest is shared.
    if (!shot || !shot->contains("data")) return false;
    gsize size = 0;
    guchar* png = g_base64_decode(shot->value("data", "").c_str(), &size);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
    // A file that could not be opened leaves the stream in a failed state, so this returns false
    // for it too.
    return static_cast<bool>(out);
}

// Asks the browser to close, drops the connection, and waits for the process, which is killed if
// it takes longer than 10 seconds. It also cleans up after a launch that failed once the process
// was running. Calling it again does nothing, because process_ is null by then.
void Browser::stop() {
    if (!process_) return;
    if (connection_ && !connection_->closed && !exited_) {
        // The browser may close the connection before it answers.
        call(options_.engine == BrowserEngine::Chromium ? "Browser.close" : "browser.close", Json::object(), {}, 5);
    }
    // Dropped before the wait, as no further reply is needed. A call() made from here on reports
    // that the browser is not connected.
    connection_.reset();
    if (!spinUntil([&] { return exited_; }, 10)) {
        g_subprocess_force_exit(process_);
        // Killing does not set exited_ by itself; the main context has to be iterated until the
        // wait callback has run.
        spinUntil([&] { return exited_; }, 10);
    }
    // The wait callback points at exited_; it has run by now.
    g_object_unref(process_);
    process_ = nullptr;
}

}  // namespace karvona::testing
