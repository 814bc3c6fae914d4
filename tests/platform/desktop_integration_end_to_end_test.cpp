// Karvona as a desktop meets it: installed with `cmake --install` into a
// prefix of the test's and started from there, its notifications reaching a
// notification service and their clicks coming back, and the global
// shortcut through a desktop portal, or without one. The services are the
// fakes of fake_desktop_services.h on the test's own bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "end_to_end_support.h"
#include "fake_desktop_services.h"
#include "support/working_audio.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::TonePlayer;

constexpr double kAppTimeout = 40;
constexpr const char* kObjectPath = "/app/karvona/Karvona";
const Json kDelivered = {{"accepted", true}, {"message", "Request delivered. Waiting for recorder status."}};

// Says that it is the page that was loaded, by choosing an automatic stop
// the build tree's page never chooses by itself.
constexpr const char* kMarkedPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>installed workspace</title></head><body><script>
window.webkit.messageHandlers.karvona.postMessage({type: 'select-duration', seconds: 7200});
</script></body></html>
)HTML";

// Keeps in each recording the page is asked to open that it was asked.
constexpr const char* kOpeningPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body><script>
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
addEventListener('karvonaopenrecording', (event) =>
    post({type: 'update', id: event.detail.id, session: {settings: {openedByThePage: true}}}));
post({type: 'status'});
</script></body></html>
)HTML";

// Asks for the global shortcut whenever the desktop offers it unbound, twice
// at most.
constexpr const char* kShortcutPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body><script>
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
let asked = 0;
async function look() {
    const status = await post({type: 'status'});
    const shortcut = status && status.globalShortcut;
    if (shortcut && shortcut.state === 'unbound' && asked < 2) {
        asked++;
        await post({type: 'bind-shortcut'});
    }
}
addEventListener('karvonachange', look);
look();
</script></body></html>
)HTML";

class DesktopIntegrationTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        environment = desktopEnvironment();
        listener = std::make_unique<ExtensionListener>(user->runtime());
        ASSERT_EQ(listener->failure(), "");
    }

    void TearDown() override {
        if (app && !app->exited()) {
            bus.activateAction(kApplicationId, kObjectPath, "quit");
            EXPECT_TRUE(app->waitForExit(20)) << "the application did not quit";
        }
        app.reset();
    }

    void start(const std::filesystem::path& program, std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), program.string());
        app = std::make_unique<ProgramRun>(arguments, environment, folder / ("logs-" + std::to_string(++launches)));
        ASSERT_TRUE(app->started()) << app->startFailure();
    }

    void quit() {
        bus.activateAction(kApplicationId, kObjectPath, "quit");
        ASSERT_TRUE(app->waitForExit(20)) << "the application did not quit";
        ASSERT_TRUE(runUntil([&] { return !bus.owner(kApplicationId); }));
        app.reset();
    }

    // The first status from `from` on that `wanted` accepts.
    std::optional<Json> status(const std::function<bool(const Json&)>& wanted, std::size_t from = 0) const {
        const auto statuses = listener->statuses();
        for (std::size_t i = from; i < statuses.size(); ++i)
            if (wanted(statuses[i])) return statuses[i];
        return std::nullopt;
    }
    bool waitForStatus(const std::function<bool(const Json&)>& wanted, std::size_t from = 0) const {
        return runUntil([&] { return status(wanted, from).has_value(); }, kAppTimeout);
    }
    static std::function<bool(const Json&)> shortcutIs(const std::string& state) {
        return [state](const Json& s) { return at(s, "globalShortcut.state") == state; };
    }
    std::string logs() const { return app ? app->errors() : ""; }
    // The states and session states the toolbar was told from `from` on.
    std::string seenStates(std::size_t from) const {
        std::string out = "statuses:";
        const auto statuses = listener->statuses();
        for (std::size_t i = from; i < statuses.size(); ++i)
            out += " " + statuses[i].value("state", "?") + "/" + at(statuses[i], "session.state").dump();
        return out + "\n";
    }

    // What a run that died while recording left behind, and a page that
    // notes when it is asked to open a recording.
    void leaveRecordingToRecover(const std::string& id, const std::string& title) {
        const auto staging = user->library().parent_path() / ".staging";
        std::filesystem::create_directories(staging);
        writeFile(user->library() / (id + ".json"),
                  Json{{"id", id}, {"title", title}, {"created", 5.0}, {"state", "recording"}}.dump());
        karvona::testing::writeWorkingAudio(staging / ("karvona-" + id + ".caf"), 2);
        tree->replaceWorkspacePage(kOpeningPage);
    }

    Environment environment;
    std::unique_ptr<ExtensionListener> listener;
    int launches = 0;
};

TEST_F(DesktopIntegrationTest, AnInstalledTreeRunsFromItsPrefixAndItsManifestsReachTheApplication) {
    const auto prefix = folder / "prefix";
    ProgramRun install({CMAKE_COMMAND, "--install", KARVONA_BINARY_DIR, "--prefix", prefix.string()}, {},
                       folder / "install");
    ASSERT_TRUE(install.started()) << install.startFailure();
    ASSERT_TRUE(install.waitForExit(120));
    ASSERT_EQ(install.exitStatus(), 0) << install.output() << install.errors();

    // The command is the application itself, not a link to another name.
    const auto command = prefix / "bin" / "karvona";
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(command)));
    for (const auto& piece :
         {"lib/karvona/extension/karvona-native-host", "lib/karvona/extension/karvona-status-relay",
          "lib/karvona/web-extensions/libkarvona_web_bridge.so", "share/karvona/Flow/editor.html",
          "share/icons/hicolor/scalable/apps/app.karvona.Karvona.svg",
          "share/icons/hicolor/48x48/apps/app.karvona.Karvona.png", "share/metainfo/app.karvona.Karvona.metainfo.xml"})
        EXPECT_TRUE(std::filesystem::exists(prefix / piece)) << piece;
    // Outside /usr, /usr/local and /opt the browsers' pieces stay inside the prefix.
    const std::string entry = readFile(prefix / "share" / "applications" / "app.karvona.Karvona.desktop");
    EXPECT_NE(entry.find("\nExec=" + command.string() + " %U\n"), std::string::npos) << entry;
    for (const char* manifests : {"lib/mozilla/native-messaging-hosts", "etc/chromium/native-messaging-hosts",
                                  "etc/opt/chrome/native-messaging-hosts"})
        EXPECT_TRUE(std::filesystem::exists(prefix / manifests / "app.karvona.status_relay.json")) << manifests;
    EXPECT_TRUE(std::filesystem::exists(
        prefix / "share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/karvona@karvona.app/manifest.json"));

    // --version and --help need no display and open no window.
    for (const char* option : {"--version", "--help"}) {
        Environment noDisplay = environment;
        noDisplay["DISPLAY"] = std::nullopt;
        WindowCreationWatch windows;
        ProgramRun run({command.string(), option}, noDisplay, folder / option);
        ASSERT_TRUE(run.waitForExit(20)) << option;
        EXPECT_EQ(run.exitStatus(), 0) << option << ": " << run.errors();
        EXPECT_EQ(run.errors(), "") << option;
        EXPECT_EQ(windows.created(), 0) << option;
        if (std::string(option) == "--version")
            EXPECT_EQ(run.output().rfind("Karvona " KARVONA_VERSION, 0), 0u) << run.output();
        else
            EXPECT_EQ(run.output().rfind("Usage: karvona ", 0), 0u) << run.output();
    }

    // The installed page, not the build tree's, is the one the window shows.
    writeFile(prefix / "share" / "karvona" / "Flow" / "editor.html", kMarkedPage);
    start(command);
    ASSERT_TRUE(waitForStatus([](const Json& s) { return at(s, "preferences.selectedSeconds") == 7200; })) << logs();
    EXPECT_TRUE(runUntil([&] { return shownWindowTitles(app->pid()) == std::vector<std::string>{"Karvona"}; }));

    // The browser starts the handler its manifest names, and it reaches the application.
    const Json manifest =
        Json::parse(readFile(prefix / "lib" / "mozilla" / "native-messaging-hosts" / "app.karvona.karvona.json"));
    const std::filesystem::path handler = manifest.at("path").get<std::string>();
    EXPECT_EQ(handler, prefix / "lib" / "karvona" / "extension" / "karvona-native-host");
    const std::size_t before = listener->statuses().size();
    const HandlerExchange exchange = exchangeWithHandler(handler, framed(R"({"command":"status"})"), environment);
    EXPECT_EQ(soleFrame(exchange.output), kDelivered) << exchange.errors;
    EXPECT_TRUE(runUntil([&] { return listener->statuses().size() > before; }, kAppTimeout));
    EXPECT_TRUE(runUntil([&] { return logs().find("Executing toolbar command: status") != std::string::npos; }))
        << logs();
}

TEST_F(DesktopIntegrationTest, ARecoveryNotifiesTheDesktopAndItsClickOpensTheRecording) {
    FakeNotificationServer notifications(bus.address());
    ASSERT_EQ(notifications.failure(), "");
    const std::string id = "0B6C1A52-4C8E-4E38-9D0E-5B3F8A1C2D47";
    leaveRecordingToRecover(id, "Late show");

    // Started by a link, so the window stays hidden and the user looks elsewhere.
    start(tree->application(), {"karvona://status"});
    ASSERT_TRUE(runUntil([&] { return !notifications.notifications().empty(); }, kAppTimeout)) << logs();
    const auto sent = notifications.notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].summary, "Recording recovered");
    EXPECT_EQ(sent[0].body, "Recovered 1 recording after Karvona stopped unexpectedly.");
    EXPECT_EQ(sent[0].stringHints.count("desktop-entry") ? sent[0].stringHints.at("desktop-entry") : "",
              kApplicationId);
    EXPECT_EQ(sent[0].actions.size() >= 2 ? sent[0].actions[0] : "", "default");
    EXPECT_EQ(shownWindowTitles(app->pid()), std::vector<std::string>{});

    // Without a portal on this desktop, the page learns that there is no global shortcut.
    EXPECT_TRUE(waitForStatus(shortcutIs("unavailable"))) << logs();

    // Likely before the hidden window's page has loaded: the page is told once it listens.
    notifications.clickDefault(sent[0].id);
    auto opened = [&] {
        const Json document = Json::parse(readFile(user->library() / (id + ".json")), nullptr, false);
        return at(document, "settings.openedByThePage") == true;
    };
    EXPECT_TRUE(runUntil(opened, kAppTimeout)) << readFile(user->library() / (id + ".json")) << logs();
    EXPECT_TRUE(runUntil([&] { return shownWindowTitles(app->pid()) == std::vector<std::string>{"Karvona"}; }))
        << "the click did not show the window";
}

// The desktop says German with LANGUAGE alone, no locale set: the
// notification and what the app offers the page and the toolbar are German.
TEST_F(DesktopIntegrationTest, WithLanguageGermanTheNotificationAndTheOfferedChoicesAreGerman) {
    FakeNotificationServer notifications(bus.address());
    ASSERT_EQ(notifications.failure(), "");
    leaveRecordingToRecover("1C7D2B63-5D9F-4F49-8E1F-6C4A9B2D3E58", "Spätausgabe");
    environment["LANGUAGE"] = "de";
    environment["LANG"] = std::nullopt;
    environment["LC_ALL"] = std::nullopt;
    environment["LC_MESSAGES"] = std::nullopt;

    start(tree->application(), {"karvona://status"});
    ASSERT_TRUE(runUntil([&] { return !notifications.notifications().empty(); }, kAppTimeout)) << logs();
    const auto sent = notifications.notifications();
    EXPECT_EQ(sent[0].summary, "Aufnahme wiederhergestellt");
    EXPECT_EQ(sent[0].body, "1 Aufnahme wurde wiederhergestellt, nachdem Karvona unerwartet beendet wurde.");
    auto offers = [](const Json& s) { return at(s, "preferences.choices.autoStop").is_array(); };
    ASSERT_TRUE(waitForStatus(offers)) << logs();
    const Json times = at(*status(offers), "preferences.choices.autoStop");
    EXPECT_EQ(times[0].value("label", ""), "Aus");
    EXPECT_EQ(times[1].value("label", ""), "3 Minuten");
}

TEST_F(DesktopIntegrationTest, TheGlobalShortcutIsBoundWithTheUsersConsentOnceAndStartsAndStopsRecording) {
    FakeShortcutsPortal portal(bus.address());
    ASSERT_EQ(portal.failure(), "");
    // The user declines the first time and agrees the second.
    portal.bindResponses = {1, 0};
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    browser.play("music", 440, 0.5);
    tree->replaceWorkspacePage(kShortcutPage);

    start(tree->application());
    ASSERT_TRUE(waitForStatus([](const Json& s) {
        return at(s, "globalShortcut") == Json{{"state", "bound"}, {"trigger", "Ctrl+Alt+R"}};
    })) << logs();
    EXPECT_EQ(portal.methods(), (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts", "BindShortcuts",
                                                          "BindShortcuts"}));
    ASSERT_EQ(portal.calls().size(), 5u);
    EXPECT_NE(portal.calls()[3].parameters.find("'toggle-recording'"), std::string::npos)
        << portal.calls()[3].parameters;
    EXPECT_NE(portal.calls()[3].parameters.find("'CTRL+ALT+r'"), std::string::npos) << portal.calls()[3].parameters;
    EXPECT_NE(portal.calls()[3].parameters.find("'x11:"), std::string::npos) << portal.calls()[3].parameters;
    EXPECT_TRUE(status(shortcutIs("binding")).has_value());

    // The shortcut pressed anywhere starts a recording, and pressed again stops it.
    const std::size_t before = listener->statuses().size();
    portal.activate("toggle-recording");
    // Pressed again only once audio arrived: a recording stopped before its
    // first frame is rightly not saved.
    ASSERT_TRUE(waitForStatus(
        [](const Json& s) {
            return s.value("state", "") == "recording" && at(s, "session.frames").is_number() &&
                   at(s, "session.frames").get<double>() > 0;
        },
        before))
        << seenStates(before) << logs();
    portal.activate("another-program's-shortcut");
    portal.activate("toggle-recording");
    ASSERT_TRUE(waitForStatus(
        [](const Json& s) { return s.value("state", "") == "idle" && at(s, "session.state") == "saved"; }, before))
        << seenStates(before) << logs();
    EXPECT_EQ(savedDocuments().size(), 1u);
    quit();

    // The next run finds the shortcut the desktop kept and asks the user nothing.
    portal.remembered = {{"toggle-recording", "Ctrl+Alt+R"}};
    const std::size_t calls = portal.calls().size();
    const std::size_t statuses = listener->statuses().size();
    start(tree->application());
    ASSERT_TRUE(waitForStatus(shortcutIs("bound"), statuses)) << logs();
    std::vector<std::string> later;
    for (std::size_t i = calls; i < portal.calls().size(); ++i) later.push_back(portal.calls()[i].method);
    EXPECT_EQ(later, (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts"}));
}

}  // namespace
}  // namespace karvona::platform
