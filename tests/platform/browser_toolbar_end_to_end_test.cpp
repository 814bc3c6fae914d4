// The toolbar button in real browsers: Chromium and Firefox ESR with private
// profiles load the staged extension, find the native messaging manifests
// that the set-up's script installs for the test's user, and drive the staged
// application through the handler while the relay brings its status back,
// on the test's display, bus and sound server.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "browsers/browser.h"
#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::Browser;
using karvona::testing::BrowserEngine;
using karvona::testing::BrowserOptions;
using karvona::testing::Evaluation;
using karvona::testing::TonePlayer;

constexpr const char* kObjectPath = "/app/karvona/Karvona";
constexpr double kAppTimeout = 40;

// What the popup shows, read from its page.
constexpr const char* kPopupView = R"((() => {
  const $ = (id) => document.getElementById(id);
  const [m, s] = ($('clock').textContent || '-1:-1').split(':').map(Number);
  return {
    state: $('state').textContent, seconds: m * 60 + s, limit: $('limit').textContent,
    button: $('record').textContent, disabled: $('record').disabled,
    message: $('message').hidden ? '' : $('message').textContent,
    meterShown: !$('meter').hidden, peak: parseFloat($('peak-fill').style.width) || 0,
    bands: Array.from(document.querySelectorAll('.band-fill'), (b) => parseFloat(b.style.height) || 0),
    autoStop: $('auto-stop').value, focused: document.activeElement && document.activeElement.id,
    setUp: document.body.dataset.setUp, recordShown: $('record').getClientRects().length > 0,
    openShown: $('open').getClientRects().length > 0,
  };
})())";

class BrowserToolbarEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        environment = desktopEnvironment();
        // Short, like the runtime folder: Chromium keeps sockets there.
        environment["TMPDIR"] = (user->runtime() / "tmp").string();
        std::filesystem::create_directories(*environment["TMPDIR"]);
        // The manifests go where the browsers look for this user, as the set-up's run command puts them.
        ProgramRun install({"bash", std::string(KARVONA_SOURCE_DIR) + "/scripts/native-messaging-hosts.sh",
                            (tree->root() / "lib" / "karvona" / "extension").string()},
                           environment, folder / "install");
        ASSERT_TRUE(install.waitForExit(20));
        ASSERT_EQ(install.exitStatus(), 0) << install.errors();
    }

    // The browser goes first, so that nothing starts the application again.
    void TearDown() override { closeAll(); }

    void closeAll() {
        browser.reset();
        auto appPid = bus.owner(kApplicationId);
        if (!appPid) return;
        bus.activateAction(kApplicationId, kObjectPath, "quit");
        const bool gone = runUntil([&] { return !bus.owner(kApplicationId); }, 20);
        EXPECT_TRUE(gone) << "the application did not quit";
        if (!gone) kill(*appPid, SIGKILL);
    }

    // Chromium's profile is the user's own folder, where the script put the
    // manifests, unless another one is given; Firefox reads them from the
    // user's home, or from `home` when given.
    void startBrowser(BrowserEngine engine, const std::filesystem::path& profile = {},
                      const std::filesystem::path& home = {}) {
        BrowserOptions options;
        options.engine = engine;
        const auto extensions = tree->root() / "share" / "karvona" / "browser-extension";
        if (engine == BrowserEngine::Chromium) {
            options.profile =
                profile.empty() ? std::filesystem::path(*environment["XDG_CONFIG_HOME"]) / "chromium" : profile;
            options.extension = extensions / "chromium";
        } else {
            options.profile = folder / "firefox-profile";
            options.extension = extensions / (firefoxFolder ? "firefox" : "karvona-firefox.xpi");
            options.extensionId = "karvona@karvona.app";
        }
        options.logFolder = folder / ("logs-" + std::to_string(++browserStarts));
        options.environment = environment;
        options.firefoxPreferences = firefoxPreferences;
        if (!home.empty()) options.environment["HOME"] = home.string();
        browser = std::make_unique<Browser>(options);
        ASSERT_TRUE(browser->started()) << browser->failure();
    }

    std::string openPopup() {
        const std::string tab = browser->openTab(browser->extensionPage("popup.html"), 300, 340, 2);
        EXPECT_NE(tab, "") << browser->failure();
        return tab;
    }

    // Waits until the popup's view satisfies `condition` (JavaScript on `v`).
    Json waitForView(const std::string& tab, const std::string& condition, double timeout = kAppTimeout) {
        const Evaluation met = browser->waitFor(tab, "(v => " + condition + ")(" + kPopupView + ")", timeout);
        const Evaluation view = browser->evaluate(tab, kPopupView);
        EXPECT_TRUE(met.ok() && met.value == true)
            << "the popup never showed " << condition << "\nit shows " << view.value.dump() << " " << met.error << "\n"
            << browser->log();
        return view.value;
    }

    std::filesystem::path socket() const { return user->runtime() / "karvona" / "app.karvona.Karvona.Extension.sock"; }

    std::vector<std::filesystem::path> saved(const std::string& extension) const {
        std::vector<std::filesystem::path> files;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(user->library(), ignored))
            if (entry.path().extension() == extension) files.push_back(entry.path());
        return files;
    }

    Environment environment;
    std::map<std::string, std::string> firefoxPreferences;
    int browserStarts = 0;
    // The unpacked extension, which also holds the pseudo-locale.
    bool firefoxFolder = false;
    std::unique_ptr<Browser> browser;
};

TEST_F(BrowserToolbarEndToEndTest, InChromiumThePopupRecordsShowsTheLiveStatusSetsTheAutoStopAndSavesOnStop) {
    TonePlayer tone(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    tone.play("music", 440, 0.5);
    startBrowser(BrowserEngine::Chromium);
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");

    // Opening the popup asks for the status: the application starts, unseen, and answers.
    Json view = waitForView(tab, "v.state === 'Ready' && !v.disabled");
    ASSERT_FALSE(HasFailure());
    const auto appPid = bus.owner(kApplicationId);
    ASSERT_TRUE(appPid);
    EXPECT_EQ(shownWindowTitles(*appPid), std::vector<std::string>{});
    EXPECT_EQ(view["focused"], "record") << "the keyboard starts on the main button";
    // Chromium keeps a new extension's button in its Extensions menu: one line says how to pin it.
    EXPECT_EQ(browser->waitFor(tab, "!document.getElementById('pin').hidden", 10).value, true);
    EXPECT_EQ(
        browser->evaluate(tab, "document.getElementById('pin').textContent").value,
        "Pin Karvona to the toolbar: open the Extensions menu (the puzzle piece) and click the pin beside Karvona.");
    EXPECT_EQ(browser->evaluate(tab, "chrome.action.getBadgeText({})").value, "");

    // Record, from the keyboard.
    ASSERT_TRUE(browser->press(tab, "Enter")) << browser->failure();
    view = waitForView(tab, "v.state === 'Recording' && v.seconds >= 1 && v.button === 'Stop'");
    const int first = view["seconds"].get<int>();
    view = waitForView(tab, "v.seconds >= " + std::to_string(first + 2) + " && v.meterShown && v.peak > 85");
    EXPECT_GT(*std::max_element(view["bands"].begin(), view["bands"].end()), 0) << view;
    EXPECT_EQ(browser->evaluate(tab, "chrome.action.getBadgeText({})").value, "REC");
    EXPECT_EQ(
        browser->evaluate(tab, "chrome.action.getTitle({})").value.get<std::string>().rfind("Karvona: recording, ", 0),
        0u);

    // The pictures of the README, in both themes (into docs/ when asked for).
    const char* shots = std::getenv("KARVONA_SCREENSHOTS");
    const std::filesystem::path pictures = shots ? shots : folder.c_str();
    for (const char* scheme : {"dark", "light"}) {
        ASSERT_TRUE(browser->emulateColorScheme(tab, scheme)) << browser->failure();
        EXPECT_TRUE(browser->screenshot(tab, pictures / ("toolbar-popup-" + std::string(scheme) + ".png")));
    }

    // The meter follows the audio: -26 dB instead of -6 dB.
    tone.stop("music");
    tone.play("soft", 440, 0.05);
    waitForView(tab, "v.peak > 50 && v.peak < 75", 10);

    // The auto-stop choice, from the keyboard: the next control, one step down.
    ASSERT_TRUE(browser->press(tab, "Tab"));
    EXPECT_EQ(browser->evaluate(tab, "document.activeElement.id").value, "auto-stop");
    ASSERT_TRUE(browser->press(tab, "ArrowDown"));
    EXPECT_TRUE(
        runUntil([&] { return readFile(user->preferences()).find("optionalAutoStopSeconds=180") != std::string::npos; },
                 kAppTimeout))
        << readFile(user->preferences());
    waitForView(tab, "v.autoStop === '180'");

    ASSERT_TRUE(browser->click(tab, "#record")) << browser->failure();
    view = waitForView(tab, "v.state === 'Ready' && v.message.startsWith('Saved ')");
    EXPECT_FALSE(view["meterShown"]) << view;
    EXPECT_EQ(saved(".caf").size(), 1u);
    EXPECT_EQ(saved(".json").size(), 1u);
    EXPECT_EQ(browser->evaluate(tab, "chrome.action.getBadgeText({})").value, "");

    // The relay goes with the browser, and takes its socket along.
    EXPECT_TRUE(std::filesystem::exists(socket()));
    browser->stop();
    EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(socket()); })) << "the relay left its socket";
}

// Without manifests the popup is in one state, not set up, with the set-up
// command of the tree the extension comes from; once the manifests are
// there, the next popup is ready at once.
TEST_F(BrowserToolbarEndToEndTest, WithoutTheManifestsThePopupSaysKarvonaIsNotSetUpAndHowToSetItUp) {
    const std::string hint =
        "Run \u201C" + std::string(KARVONA_SOURCE_DIR) + "/scripts/setup.sh run\u201D once, then reopen this popup.";
    for (const BrowserEngine engine : {BrowserEngine::Chromium, BrowserEngine::Firefox}) {
        const bool chromium = engine == BrowserEngine::Chromium;
        SCOPED_TRACE(chromium ? "Chromium" : "Firefox");
        const auto place = folder / (chromium ? "profile-without-manifests" : "home-without-manifests");
        std::filesystem::create_directories(place);
        if (chromium)
            startBrowser(engine, place);
        else
            startBrowser(engine, {}, place);
        if (HasFatalFailure()) return;
        std::string tab = openPopup();
        ASSERT_NE(tab, "");
        Json view = waitForView(tab, "v.state === 'Karvona is not set up for this browser'", 20);
        EXPECT_EQ(view["message"], hint);
        EXPECT_EQ(view["setUp"], "false");
        EXPECT_FALSE(view["recordShown"]) << view;
        EXPECT_FALSE(view["openShown"]) << view;
        if (chromium) {
            const char* shots = std::getenv("KARVONA_SCREENSHOTS");
            EXPECT_TRUE(browser->screenshot(
                tab, (shots ? std::filesystem::path(shots) : folder) / "toolbar-popup-not-set-up.png"));
        }
        const std::string action = chromium ? "chrome" : "browser";
        EXPECT_EQ(browser->waitFor(tab, action + ".action.getBadgeText({}).then((text) => text === '!')", 10).value,
                  true);
        EXPECT_EQ(browser->evaluate(tab, action + ".action.getTitle({})").value,
                  "Karvona is not set up for this browser");
        EXPECT_FALSE(bus.owner(kApplicationId)) << "nothing could have started the application";

        // The manifests appear, as the set-up puts them: the next popup is ready.
        const auto from =
            chromium ? std::filesystem::path(*environment["XDG_CONFIG_HOME"]) / "chromium" / "NativeMessagingHosts"
                     : std::filesystem::path(*environment["HOME"]) / ".mozilla" / "native-messaging-hosts";
        const auto to = chromium ? place / "NativeMessagingHosts" : place / ".mozilla" / "native-messaging-hosts";
        std::filesystem::create_directories(to);
        for (const auto& entry : std::filesystem::directory_iterator(from))
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
        tab = openPopup();
        ASSERT_NE(tab, "");
        view = waitForView(tab, "v.state === 'Ready' && !v.disabled && v.recordShown");
        EXPECT_EQ(view["setUp"], "true");
        closeAll();
    }
}

// The popup speaks the browser's language, which follows the desktop's
// (LANGUAGE); the app it starts speaks it too, so the times it offers and
// the state are German. Under the pseudo-locale every text it shows is
// marked: none escaped the catalogue.
class PopupLanguageTest : public BrowserToolbarEndToEndTest, public ::testing::WithParamInterface<BrowserEngine> {};

constexpr const char* kUnmarkedTexts = R"((() => {
  const found = [];
  const rest = (t) => { let s = t, b; do { b = s; s = s.replace(/\u27E6[^\u27E6\u27E7]*\u27E7/g, ' '); } while (s !== b); return s; };
  const visit = (n) => {
    if (n.nodeType === 3) { if (/\p{L}{2,}/u.test(rest(n.nodeValue).replace(/\b(dB|REC)\b/g, ''))) found.push(n.nodeValue.trim()); return; }
    if (n.nodeType !== 1 || ['SCRIPT', 'STYLE', 'TITLE'].includes(n.tagName) || n.getAttribute('translate') === 'no') return;
    for (const a of ['aria-label', 'title', 'alt']) if (n.getAttribute(a) && /\p{L}{2,}/u.test(rest(n.getAttribute(a)))) found.push(n.getAttribute(a));
    n.childNodes.forEach(visit);
  };
  visit(document.body);
  return found;
})())";

TEST_P(PopupLanguageTest, ThePopupAndTheAppItStartsSpeakTheDesktopsLanguage) {
    environment["LANGUAGE"] = "de";
    environment["LANG"] = "C.UTF-8";
    environment["LC_ALL"] = std::nullopt;
    // Firefox takes its language from its own setting, with the language
    // packs of Debian's firefox-esr-l10n packages; Chromium from LANGUAGE.
    firefoxPreferences["intl.locale.requested"] = "\"de\"";
    firefoxFolder = true;
    startBrowser(GetParam());
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");
    waitForView(tab, "v.state === 'Bereit' && v.button === 'Aufnehmen' && !v.disabled");
    EXPECT_EQ(browser->evaluate(tab, "document.documentElement.lang").value, "de");
    EXPECT_EQ(browser->evaluate(tab, "document.getElementById('open').textContent").value, "Karvona öffnen");
    EXPECT_EQ(browser->evaluate(tab, "document.querySelector('#auto-stop option[value=\"180\"]').textContent").value,
              "3 Minuten");
    closeAll();

    environment["LANGUAGE"] = "en_XA";
    startBrowser(GetParam());
    if (HasFatalFailure()) return;
    const std::string pseudo = browser->openTab(browser->extensionPage("popup.html?lang=en_XA"), 300, 340, 2);
    ASSERT_NE(pseudo, "") << browser->failure();
    waitForView(pseudo, "!v.disabled && v.state.startsWith('\u27E6')");
    EXPECT_EQ(browser->evaluate(pseudo, kUnmarkedTexts).value, Json::array());
}

std::string engineName(const ::testing::TestParamInfo<BrowserEngine>& engine) {
    return engine.param == BrowserEngine::Chromium ? "Chromium" : "Firefox";
}
INSTANTIATE_TEST_SUITE_P(Browsers, PopupLanguageTest,
                         ::testing::Values(BrowserEngine::Chromium, BrowserEngine::Firefox), engineName);

TEST_F(BrowserToolbarEndToEndTest, InFirefoxThePopupRecordsShowsTheRecordingAndSavesOnStop) {
    TonePlayer tone(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    tone.play("music", 440, 0.5);
    startBrowser(BrowserEngine::Firefox);
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");

    waitForView(tab, "v.state === 'Ready' && !v.disabled");
    ASSERT_FALSE(HasFailure());
    // The whole browser: this tab only would record Firefox, and the tone
    // plays as Chromium.
    ASSERT_TRUE(browser->click(tab, "#tab-only")) << browser->failure();
    EXPECT_EQ(browser->evaluate(tab, "document.getElementById('tab-only').checked").value, false);
    ASSERT_TRUE(browser->click(tab, "#record")) << browser->failure();
    Json view = waitForView(tab, "v.state === 'Recording' && v.seconds >= 2 && v.peak > 85");
    EXPECT_EQ(browser->evaluate(tab, "browser.action.getBadgeText({})").value, "REC");

    ASSERT_TRUE(browser->click(tab, "#record")) << browser->failure();
    waitForView(tab, "v.state === 'Ready' && v.message.startsWith('Saved ')");
    EXPECT_EQ(saved(".caf").size(), 1u);
    EXPECT_EQ(browser->evaluate(tab, "document.getElementById('pin').hidden").value, true)
        << "the button is in the toolbar: no line says how to pin it";

    browser->stop();
    EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(socket()); })) << "the relay left its socket";
    // Firefox put the button in the toolbar itself, not in the Extensions menu.
    const std::string preferences = readFile(folder / "firefox-profile" / "prefs.js");
    const auto at = preferences.find("\\\"nav-bar\\\":[");
    ASSERT_NE(at, std::string::npos) << preferences;
    const auto end = preferences.find(']', at);
    EXPECT_NE(preferences.substr(at, end - at).find("karvona_karvona_app-browser-action"), std::string::npos)
        << preferences.substr(at, end - at);
}

// The package installed on the system, before and after the upgrade from a
// package of the first names, as tests/packaging/upgrade_end_to_end.sh
// installs it in a mount namespace of its own: nothing of the stage tree,
// and no manifests for the user but the system's. Never run otherwise
// (KARVONA_INSTALLED_PACKAGE says which side of the upgrade it is on,
// KARVONA_UPGRADE_FOLDER keeps the browsers' profiles from one to the other).
class InstalledPackageTest : public BrowserToolbarEndToEndTest {
protected:
    void SetUp() override {
        const char* phase = std::getenv("KARVONA_INSTALLED_PACKAGE");
        const char* kept = std::getenv("KARVONA_UPGRADE_FOLDER");
        if (!phase || !kept) GTEST_SKIP() << "run by tests/packaging/upgrade_end_to_end.sh";
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.rfind(std::string(phase) == "before" ? "Before" : "After", 0) != 0)
            GTEST_SKIP() << "a test of the other side of the upgrade";
        profiles = kept;
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        environment = desktopEnvironment();
        environment["TMPDIR"] = (user->runtime() / "tmp").string();
        std::filesystem::create_directories(*environment["TMPDIR"]);
    }

    void startInstalledBrowser(BrowserEngine engine) {
        BrowserOptions options;
        options.engine = engine;
        if (engine == BrowserEngine::Chromium) {
            options.profile = profiles / "chromium";
            options.extension = std::filesystem::path(kInstalled) / "chromium";
        } else {
            // The add-on Firefox finds for every user, in a profile kept from before the upgrade.
            options.profile = profiles / "firefox";
            options.extensionId = "karvona@karvona.app";
            // The browser stopped by the test before is not to bring its tabs back.
            options.firefoxPreferences["browser.sessionstore.resume_from_crash"] = "false";
        }
        options.logFolder = folder / "logs";
        options.environment = environment;
        browser = std::make_unique<Browser>(options);
        ASSERT_TRUE(browser->started()) << browser->failure();
    }

    // Records a few seconds from the popup and expects them in the library.
    // The music plays as the browser does, which a toolbar start records.
    void recordFromThePopup(const std::string& tab, const char* api, const karvona::testing::ClientNames& client) {
        waitForView(tab, "v.state === 'Ready' && !v.disabled");
        ASSERT_FALSE(HasFailure());
        TonePlayer tone(*server, "", true, karvona::testing::namedAs(client));
        tone.play("music", 440, 0.5);
        const auto appPid = bus.owner(kApplicationId);
        ASSERT_TRUE(appPid);
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*appPid) + "/exe"), "/usr/bin/karvona");
        ASSERT_TRUE(browser->click(tab, "#record")) << browser->failure();
        waitForView(tab, "v.state === 'Recording' && v.seconds >= 2 && v.peak > 85");
        EXPECT_EQ(browser->evaluate(tab, std::string(api) + ".action.getBadgeText({})").value, "REC");
        ASSERT_TRUE(browser->click(tab, "#record")) << browser->failure();
        waitForView(tab, "v.state === 'Ready' && v.message.startsWith('Saved ')");
        EXPECT_EQ(saved(".caf").size(), 1u);
    }

    static constexpr const char* kInstalled = "/usr/share/karvona/browser-extension";
    std::filesystem::path profiles;
};

TEST_F(InstalledPackageTest, BeforeTheUpgradeFirefoxKnowsTheExtensionOfTheFirstNames) {
    startInstalledBrowser(BrowserEngine::Firefox);
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");
    EXPECT_EQ(browser->waitFor(tab, "browser.runtime.getManifest().version", 20).value, "0.0.1") << browser->log();
    browser->stop();
}

TEST_F(InstalledPackageTest, AfterTheUpgradeFirefoxRunsTheNewExtensionWhichRecords) {
    startInstalledBrowser(BrowserEngine::Firefox);
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");
    const Json installed = Json::parse(readFile(std::filesystem::path(kInstalled) / "firefox" / "manifest.json"));
    EXPECT_EQ(browser->waitFor(tab, "browser.runtime.getManifest().version", 20).value, installed["version"]);
    recordFromThePopup(tab, "browser", karvona::testing::kFirefoxESRClient);
}

TEST_F(InstalledPackageTest, AfterTheUpgradeChromiumRecordsThroughTheSystemsManifests) {
    startInstalledBrowser(BrowserEngine::Chromium);
    if (HasFatalFailure()) return;
    const std::string tab = openPopup();
    ASSERT_NE(tab, "");
    recordFromThePopup(tab, "chrome", karvona::testing::kChromiumClient);
}

TEST_F(InstalledPackageTest, AfterTheUpgradeALinkOfTheOldSchemeStillStartsARecording) {
    TonePlayer tone(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    tone.play("music", 440, 0.5);
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    // As the desktop opens it: the installed menu entry claims the scheme.
    const auto open = [&](const std::string& link) {
        ProgramRun run({"gio", "open", link}, environment, folder / "logs");
        ASSERT_TRUE(run.waitForExit(20));
        EXPECT_EQ(run.exitStatus(), 0) << run.errors();
    };
    open("karvonasafari-tessel://start");
    EXPECT_TRUE(runUntil(
        [&] {
            const auto statuses = listener.statuses();
            return !statuses.empty() && statuses.back().value("state", "") == "recording";
        },
        kAppTimeout))
        << "no recording started";
    const auto appPid = bus.owner(kApplicationId);
    ASSERT_TRUE(appPid);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*appPid) + "/exe"), "/usr/bin/karvona");
    runUntil([] { return false; }, 2);
    open("karvona://stop");
    EXPECT_TRUE(runUntil([&] { return savedDocuments().size() == 1; }, kAppTimeout)) << "the recording was not saved";
}

}  // namespace
}  // namespace karvona::platform
