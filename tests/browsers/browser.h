#pragma once

// Real browsers for end-to-end tests: Debian's Chromium and Firefox ESR,
// each with a private profile, driven over their remote protocols (Chromium's
// DevTools protocol, Firefox's WebDriver BiDi) on the loopback.
//
//   Browser browser({.engine = BrowserEngine::Firefox, .profile = folder / "firefox",
//                    .extension = stage / "share/karvona/browser-extension/karvona-firefox.xpi",
//                    .extensionId = "karvona@karvona.app", .environment = env});
//   ASSERT_TRUE(browser.started()) << browser.failure();
//   const std::string tab = browser.openTab(browser.extensionPage("popup.html"), 300, 330);
//   Evaluation state = browser.evaluate(tab, "document.getElementById('state').textContent");
//   browser.waitFor(tab, "document.querySelector('audio').currentTime > 1", 20);
//   browser.stop();
//
// Everything runs on the thread's default GLib main context, which the
// waiting calls iterate (so GLib work of the test, such as child watches and
// D-Bus calls, goes on meanwhile). Pages may play sound without a gesture
// (allowAutoplay), into whatever PULSE_SERVER the environment names. The
// browser's own output is kept in <logFolder>/<engine>.log. A Browser stops
// its browser when it goes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GSubprocess GSubprocess;

namespace karvona::testing {

enum class BrowserEngine { Chromium, Firefox };

struct BrowserOptions {
    BrowserEngine engine = BrowserEngine::Chromium;
    // Chromium's user data folder or Firefox's profile folder; created when
    // missing and left in place (a test removes its own folders).
    std::filesystem::path profile;
    // Where <engine>.log goes; the profile's parent when empty.
    std::filesystem::path logFolder;
    // Chromium: an unpacked extension folder (--load-extension).
    // Firefox: an .xpi or unpacked folder, installed as a temporary add-on.
    std::optional<std::filesystem::path> extension;
    // Firefox: the add-on's id, needed before start-up to give its pages a
    // known address; read from the manifest when `extension` is a folder.
    // Without `extension`, the id of an add-on Firefox finds itself (one
    // installed for every user).
    std::string extensionId;
    // Changes to this process's environment for the browser (and the native
    // hosts it starts): a value, or none to unset. Chromium needs a TMPDIR of
    // at most 60 bytes (its sockets go there).
    std::map<std::string, std::optional<std::string>> environment;
    bool headless = true;
    bool allowAutoplay = true;
    std::vector<std::string> arguments;
    // Firefox: more user.js preferences, name → JavaScript value text.
    std::map<std::string, std::string> firefoxPreferences;
    double startTimeoutSeconds = 40;
};

struct Evaluation {
    nlohmann::json value;  // the result, through JSON.stringify
    std::string error;     // why there is none
    bool ok() const { return error.empty(); }
};

class Browser {
public:
    explicit Browser(BrowserOptions options);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return connection_ != nullptr; }
    // Why the browser did not start, or the last call failed.
    const std::string& failure() const { return failure_; }
    BrowserEngine engine() const { return options_.engine; }
    pid_t pid() const;
    // The loaded extension's id: Chromium's from its manifest's "key" (or
    // folder), Firefox's add-on id.
    const std::string& extensionId() const { return extensionId_; }
    // The address of a page of the loaded extension.
    std::string extensionPage(const std::string& path) const;

    // A new tab with `url` loaded, in a viewport of width x height when
    // given; its handle, or "" (failure() says why).
    // `scale` is the device pixel ratio (2 for sharp screenshots).
    std::string openTab(const std::string& url, int width = 0, int height = 0, double scale = 1);
    void closeTab(const std::string& tab);
    // Makes the tab the selected one of its window, as a click on it would.
    bool activate(const std::string& tab);
    // Chromium: a handle to a page that is open already (such as the
    // extension's popup) whose address starts with `prefix`, waiting for it
    // up to `timeoutSeconds`; "" when none came.
    std::string attachPage(const std::string& prefix, double timeoutSeconds = 10);
    // Evaluates a JavaScript expression in the tab's page, awaiting it when
    // it is a promise.
    Evaluation evaluate(const std::string& tab, const std::string& expression, double timeoutSeconds = 10);
    // Evaluates until the value is truthy; the last evaluation.
    Evaluation waitFor(const std::string& tab, const std::string& expression, double timeoutSeconds = 20);
    // Real input: a mouse click at the middle of the first element matching
    // `selector`, a key ("Enter", "Tab", " ", "ArrowDown", ... or one
    // character) pressed and released.
    bool click(const std::string& tab, const std::string& selector);
    bool press(const std::string& tab, const std::string& key);
    // Chromium: the page sees prefers-color-scheme as "light" or "dark".
    bool emulateColorScheme(const std::string& tab, const std::string& scheme);
    // A PNG of the tab's viewport.
    bool screenshot(const std::string& tab, const std::filesystem::path& file);

    // Closes the browser, by force when it does not go within ten seconds.
    void stop();
    bool exited() const { return exited_; }
    std::string log() const;

private:
    struct Connection;

    void launch();
    std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                       const std::string& session = {}, double timeoutSeconds = 20);
    std::optional<nlohmann::json> waitForEvent(const std::string& method, const std::string& session,
                                               double timeoutSeconds);

    BrowserOptions options_;
    std::string failure_;
    std::string extensionId_;
    std::string extensionUuid_;  // Firefox: the host of its moz-extension:// pages
    std::filesystem::path logFile_;
    GSubprocess* process_ = nullptr;
    bool exited_ = false;
    std::unique_ptr<Connection> connection_;
    std::map<std::string, std::string> targets_;  // Chromium: tab session → target
};

// The id Chromium gives an unpacked extension: from its manifest's "key"
// when it has one, else from its folder.
std::string chromiumExtensionId(const std::filesystem::path& folder);

// Whether the engine's program is installed (for a clear failure message).
std::optional<std::string> browserProgram(BrowserEngine engine);

}  // namespace karvona::testing
