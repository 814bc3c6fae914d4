// "This tab only" in real browsers, on the test's display, bus and sound
// server: Chromium and Firefox ESR with private profiles and the staged
// extension play three tones in three tabs; the real popup, opened on the
// first tab with its keyboard shortcut, records that tab alone. The other
// tab that plays is muted for the recording and given back after, the tab the
// user had muted stays muted, a new tab that plays meanwhile is muted before
// it sounds and an open one that starts to play once it does, and both are
// given back too, and nothing is left muted when the app is killed or
// the browser restarts. The player marks are the recorded tab's alone: the
// muted tab's new title and the new tab's media session (which the browser
// shows for a while) leave none.
//
// The browsers run with windows (the popup and the shortcut need them); keys
// and clicks go to them through the X server with xdotool. Chromium's user
// mutes its site ("Mute site", kept in the profile); Firefox's presses Ctrl+M.
// Chromium does not keep tab mutes over a restart; Firefox keeps them, with
// the extension's name, so there the restart is the extension's to mend.

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <fstream>
#include <memory>
#include <utility>

#include "audio/audio_file.h"
#include "browsers/browser.h"
#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::Browser;
using karvona::testing::BrowserEngine;
using karvona::testing::BrowserOptions;
using karvona::testing::Evaluation;

constexpr double kAppTimeout = 40;

// A tone of the query's frequency, looping, under the query's title.
constexpr const char* kTonePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tone</title></head><body><audio id="player" loop></audio>
<script>
const query = new URLSearchParams(location.search);
document.title = query.get('title');
const hz = Number(query.get('hz')), rate = 48000, frames = rate * 20;
const wav = new DataView(new ArrayBuffer(44 + frames * 4));
const text = (at, s) => { for (let i = 0; i < s.length; i++) wav.setUint8(at + i, s.charCodeAt(i)); };
text(0, 'RIFF'); wav.setUint32(4, 36 + frames * 4, true); text(8, 'WAVEfmt ');
wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 2, true);
wav.setUint32(24, rate, true); wav.setUint32(28, rate * 4, true); wav.setUint16(32, 4, true);
wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, frames * 4, true);
for (let i = 0; i < frames; i++) {
  const v = Math.round(Math.sin(2 * Math.PI * hz * i / rate) * 0.3 * 32767);
  wav.setInt16(44 + i * 4, v, true); wav.setInt16(46 + i * 4, v, true);
}
const player = document.getElementById('player');
player.src = URL.createObjectURL(new Blob([wav.buffer], {type: 'audio/wav'}));
window.playing = () => !player.paused && player.currentTime > 0.3;
window.replay = () => { player.pause(); player.currentTime = 0; player.play(); };
window.retitle = (title) => { navigator.mediaSession.metadata = new MediaMetadata({title, artist: 'Karvona Test'}); };
retitle(document.title);
window.start = () => { player.play(); return true; };
if (!query.has('later')) player.play();
</script></body></html>
)HTML";

// Each tab's mute: "ours" (this extension's), "user" or "" for none, as the
// tabs API tells (which gives no titles without the "tabs" permission): the
// tabs after the inspecting one, in their order, or with `every` all others
// (a restart reopens them anywhere) in their mutes' order.
constexpr const char* kTabStates = R"(((every) => (async () => {
  const me = await chrome.tabs.getCurrent();
  const tabs = (await chrome.tabs.query({})).filter((t) => t.windowId === me.windowId && (every ? t.id !== me.id : t.index > me.index));
  const states = tabs.sort((a, b) => a.index - b.index)
    .map((t) => (!t.mutedInfo.muted ? '' : t.mutedInfo.extensionId === chrome.runtime.id ? 'ours' : t.mutedInfo.reason));
  return every ? states.sort() : states;
})()))";

// Whether a popup's document is ready to record this tab alone.
constexpr const char* kPopupReady =
    "((d) => !d.getElementById('record').disabled && d.getElementById('tab-only').checked && "
    "!d.getElementById('tab-only-note').hidden)";

// Serves the tone page on the loopback.
struct PageServer {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    int port = 0;

    PageServer() {
        soup_server_add_handler(
            server, "/tone.html",
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, kTonePage,
                                                 std::strlen(kTonePage));
            },
            nullptr, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server);
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        // A second loopback address, another site on the same port.
        GSocketAddress* other = g_inet_socket_address_new_from_string("127.0.0.2", static_cast<guint>(port));
        if (!soup_server_listen(server, other, static_cast<SoupServerListenOptions>(0), &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        g_object_unref(other);
    }
    ~PageServer() {
        soup_server_disconnect(server);
        g_object_unref(server);
    }
    // The user's muted tab comes from another site than the others, and so
    // does the tab that starts during the recording (127.0.0.2).
    std::string page(const std::string& host, int hz, const std::string& title) const {
        return "http://" + host + ":" + std::to_string(port) + "/tone.html?hz=" + std::to_string(hz) +
               "&title=" + title;
    }
};

// A frequency's amplitude in each half second (or `seconds`) of the audio
// (Hann-windowed, so that a loud tone nearby does not leak into it).
std::vector<double> amplitudes(const std::filesystem::path& audio, double hz, double seconds = 0.5) {
    auto reader = AudioFileReader::open(audio);
    const AudioFormat format = reader->processingFormat();
    const auto window = static_cast<std::uint32_t>(format.sampleRate * seconds);
    std::vector<float> samples(static_cast<std::size_t>(window) * format.channelCount);
    std::vector<double> found;
    for (;;) {
        const std::uint32_t got = reader->readInterleaved(samples.data(), window);
        if (got < window) break;
        std::complex<double> sum = 0;
        for (std::uint32_t i = 0; i < got; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * i / got);
            sum += hann * double(samples[std::size_t{i} * format.channelCount]) *
                   std::polar(1.0, -2 * M_PI * hz * i / format.sampleRate);
        }
        found.push_back(4 * std::abs(sum) / got);
    }
    return found;
}

// The strongest of them, leaving out the half seconds where `unless` is
// above `floor` (a tone that starts and is muted at once clicks, and the
// clicks sound at every frequency).
double loudest(const std::vector<double>& tone, const std::vector<double>& unless = {}, double floor = 0.001) {
    double most = 0;
    for (std::size_t i = 0; i < tone.size(); ++i)
        if (i >= unless.size() || unless[i] < floor) most = std::max(most, tone[i]);
    return most;
}

class TabOnlyEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<BrowserEngine> {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
        environment = desktopEnvironment();
        environment["TMPDIR"] = (user->runtime() / "tmp").string();
        std::filesystem::create_directories(*environment["TMPDIR"]);
        ProgramRun install({"bash", std::string(KARVONA_SOURCE_DIR) + "/scripts/native-messaging-hosts.sh",
                            (tree->root() / "lib" / "karvona" / "extension").string()},
                           environment, folder / "install");
        ASSERT_TRUE(install.waitForExit(20));
        ASSERT_EQ(install.exitStatus(), 0) << install.errors();
        pages = std::make_unique<PageServer>();
        ASSERT_NE(pages->port, 0);
    }

    void TearDown() override {
        browser.reset();
        auto appPid = bus.owner(kApplicationId);
        if (!appPid) return;
        bus.activateAction(kApplicationId, "/app/karvona/Karvona", "quit");
        if (!runUntil([&] { return !bus.owner(kApplicationId); }, 20)) kill(*appPid, SIGKILL);
    }

    bool chromium() const { return GetParam() == BrowserEngine::Chromium; }

    void startBrowser(const std::vector<std::string>& arguments = {}) {
        BrowserOptions options;
        options.engine = GetParam();
        options.headless = false;
        options.arguments = arguments;
        const auto extensions = tree->root() / "share" / "karvona" / "browser-extension";
        if (chromium()) {
            options.profile = std::filesystem::path(*environment["XDG_CONFIG_HOME"]) / "chromium";
            options.extension = extensions / "chromium";
            options.arguments.push_back("--window-size=1000,700");
            // A restart reopens the tabs, as with "Continue where you left off".
            options.arguments.push_back("--restore-last-session");
            // The user muted the site of tab C ("Mute site").
            std::filesystem::create_directories(options.profile / "Default");
            if (!std::filesystem::exists(options.profile / "Default" / "Preferences")) {
                const Json preferences = {
                    {"profile",
                     {{"content_settings",
                       {{"exceptions",
                         {{"sound",
                           {{"http://localhost:" + std::to_string(pages->port) + ",*", {{"setting", 2}}}}}}}}}}}};
                std::ofstream(options.profile / "Default" / "Preferences") << preferences.dump();
            }
        } else {
            options.profile = folder / "firefox-profile";
            options.extension = extensions / "karvona-firefox.xpi";
            options.extensionId = "karvona@karvona.app";
            options.firefoxPreferences["browser.startup.page"] = "3";
        }
        // A log of its own for each start: the browser appends to one there.
        options.logFolder = folder / "logs" / std::to_string(++starts);
        options.environment = environment;
        browser = std::make_unique<Browser>(options);
        ASSERT_TRUE(browser->started()) << browser->failure() << "\n" << browser->log();
    }

    // Real keys through the X server: to the browser's window (found by its
    // name: Firefox marks the root window with its pid too), or to what has
    // the keyboard (the popup once it is open).
    void keys(const std::string& combination, bool toWindow = true) {
        const std::string command = (toWindow ? "xdotool search --onlyvisible --pid " + std::to_string(browser->pid()) +
                                                    " --name . windowfocus --sync key --clearmodifiers "
                                              : std::string("xdotool key --clearmodifiers ")) +
                                    combination;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string open(const std::string& host, int hz, const std::string& title) {
        const std::string tab = browser->openTab(pages->page(host, hz, title));
        EXPECT_NE(tab, "") << browser->failure();
        const Evaluation playing = browser->waitFor(tab, "window.playing()", 20);
        EXPECT_TRUE(playing.ok() && playing.value == true) << title << " does not play: " << playing.error;
        return tab;
    }

    // The inspecting tab (a page of the extension), then C muted by the
    // user, B and A playing, A selected.
    void openTabs() {
        inspector = browser->openTab(browser->extensionPage("popup.html"));
        ASSERT_NE(inspector, "") << browser->failure();
        const std::string c = open("localhost", 1500, "Tone%20C");
        if (!chromium()) {
            keys("ctrl+m");
            ASSERT_TRUE(runUntil([&] { return tabStates() == Json::array({"user"}); }, 10)) << tabStates();
        }
        b = open("127.0.0.1", 1000, "Tone%20B");
        a = open("127.0.0.1", 440, "Tone%20A");
        // B starts again: the browser shows its media session, not A's.
        EXPECT_TRUE(browser->evaluate(b, "replay(), true").value == true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(runUntil([&] { return tabStates() == states("user", "", ""); }, 10)) << tabStates();
    }

    Json tabStates(bool every = false) {
        return browser->evaluate(inspector, std::string(kTabStates) + "(" + (every ? "true" : "false") + ")").value;
    }
    static Json states(const std::string& c, const std::string& b, const std::string& a, const char* d = nullptr) {
        Json list = Json::array({c, b, a});
        if (d) list.push_back(d);
        return list;
    }

    // Opens the real popup on A with its shortcut and presses Record; "This
    // tab only" is on as it comes. Chromium gives the popup the keyboard, on
    // Record, so the switch is tried with keys and Return presses Record. Firefox without a window manager leaves
    // the keyboard in the window, so the mouse clicks it there.
    void recordTabA() {
        // The inspecting page asked for the status: the app runs and is idle.
        ASSERT_TRUE(browser->waitFor(inspector, "document.getElementById('state').textContent === 'Ready'", kAppTimeout)
                        .value == true)
            << browser->log();
        ASSERT_TRUE(browser->activate(a)) << browser->failure();
        keys("alt+shift+k");
        if (chromium()) {
            const std::string popup = browser->attachPage(browser->extensionPage("popup.html"));
            ASSERT_NE(popup, "") << browser->failure();
            const Evaluation ready = browser->waitFor(
                popup, std::string("document.activeElement.id === 'record' && ") + kPopupReady + "(document)",
                kAppTimeout);
            ASSERT_TRUE(ready.value == true) << ready.error;
            // The README's picture of the popup with the switch.
            const char* shots = std::getenv("KARVONA_SCREENSHOTS");
            EXPECT_TRUE(browser->screenshot(
                popup, (shots ? std::filesystem::path(shots) : folder) / "toolbar-popup-this-tab.png"))
                << browser->failure();
            // The switch by keyboard: Tab reaches it, Space turns it off and
            // on again, Shift+Tab goes back to Record.
            const auto focused = [&](const std::string& id, bool on) {
                const std::string check =
                    "document.activeElement.id === '" + id +
                    "' && document.getElementById('tab-only').checked === " + (on ? "true" : "false");
                return browser->waitFor(popup, check, 5).value == true;
            };
            keys("Tab", false);
            EXPECT_TRUE(focused("tab-only", true));
            keys("space", false);
            EXPECT_TRUE(focused("tab-only", false));
            keys("space", false);
            EXPECT_TRUE(focused("tab-only", true));
            keys("shift+Tab", false);
            ASSERT_TRUE(focused("record", true));
            keys("Return", false);
        } else {
            // The popup's page is one of the extension's views, seen from the
            // inspecting page, with its place on the screen (0, 0 until the
            // panel is placed, and then the same twice running).
            const std::string where =
                std::string("chrome.extension.getViews({type: 'popup'}).filter((v) => ") + kPopupReady +
                "(v.document) && v.mozInnerScreenX > 0).map((v) => { const r = "
                "v.document.getElementById('record').getBoundingClientRect(); return [Math.round(v.mozInnerScreenX + "
                "r.x + r.width / 2), Math.round(v.mozInnerScreenY + r.y + r.height / 2)]; })[0]";
            Json record, placed;
            ASSERT_TRUE(runUntil(
                [&] {
                    placed = std::exchange(record, browser->evaluate(inspector, where).value);
                    runUntil([] { return false; }, 0.2);
                    return record.is_array() && record == placed;
                },
                kAppTimeout))
                << "the popup did not open";
            const std::string click = "xdotool mousemove " + record[0].dump() + " " + record[1].dump() + " click 1";
            ASSERT_EQ(std::system(click.c_str()), 0) << click;
        }
        ASSERT_TRUE(runUntil([&] { return recordingDocument().has_value(); }, kAppTimeout))
            << "no recording started; the popup says "
            << browser
                   ->evaluate(inspector,
                              "chrome.extension.getViews({type: 'popup'}).map((v) => v.document.body.innerText)")
                   .value
            << "\n"
            << browser->log();
    }

    // The browser with its tabs, and A recorded alone: B is muted by the
    // extension, C stays the user's, A plays; `later`, a tab of another site
    // after A holds a tone it has not played yet.
    void recordTabAWithOthersMuted(std::string* later = nullptr) {
        startBrowser();
        if (HasFatalFailure()) return;
        openTabs();
        if (HasFatalFailure()) return;
        Json expected = states("user", "ours", "");
        if (later) {
            *later = browser->openTab(pages->page("127.0.0.2", 1250, "Tone%20E") + "&later");
            ASSERT_NE(*later, "") << browser->failure();
            ASSERT_TRUE(browser->waitFor(*later, "typeof window.start === 'function'", 20).value == true);
            expected.push_back("");
        }
        recordTabA();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runUntil([&] { return tabStates() == expected; }, 5)) << tabStates();
    }

    static double seconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

    std::optional<Json> recordingDocument() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(user->library(), ignored)) {
            if (entry.path().extension() != ".json") continue;
            Json document = Json::parse(readFile(entry.path()), nullptr, false);
            if (document.is_object() && document.value("state", "") == "recording") return document;
        }
        return std::nullopt;
    }

    Environment environment;
    std::unique_ptr<PageServer> pages;
    std::unique_ptr<Browser> browser;
    std::string inspector, a, b;
    int starts = 0;
};

TEST_P(TabOnlyEndToEndTest, ThePopupRecordsItsTabAloneAndGivesEveryTabBack) {
    std::string e;
    recordTabAWithOthersMuted(&e);
    if (HasFatalFailure()) return;
    // The muted tab names something else, the recorded one moves on.
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(browser->evaluate(b, "retitle('Tone B next'), true").value == true);
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(browser->evaluate(a, "retitle('Tone A next'), true").value == true);
    // D, a new tab of another site, plays during the recording: muted as it
    // loads, before it plays. E, open before, starts to play: muted once the
    // browser hears it. The browser shows their media sessions meanwhile
    // (Firefox until the end).
    runUntil([] { return false; }, 1);
    open("127.0.0.2", 660, "Tone%20D");
    EXPECT_TRUE(runUntil(
        [&] {
            return tabStates() == Json::array({"user", "ours", "", "", "ours"});
        },
        5))
        << tabStates();
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(browser->evaluate(e, "start()").value == true);
    const double eStarted = seconds();
    EXPECT_TRUE(runUntil(
        [&] {
            return tabStates() == Json::array({"user", "ours", "", "ours", "ours"});
        },
        5))
        << tabStates();
    std::cout << "tab E muted " << seconds() - eStarted << " s after it was started\n";
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(browser->evaluate(a, "retitle('Tone A last'), true").value == true);
    runUntil([] { return false; }, 2);

    const HandlerReply stop = runHandler(*tree, Json{{"command", "stop"}}, environment, folder / "handler.txt");
    ASSERT_TRUE(stop.exited) << stop.errors;
    ASSERT_TRUE(runUntil([&] { return !savedDocuments().empty(); }, kAppTimeout));
    // Everything the extension muted is given back; the user's mute stays.
    EXPECT_TRUE(runUntil([&] { return tabStates() == Json::array({"user", "", "", "", ""}); }, 5)) << tabStates();

    const Json document = savedDocuments().front();
    EXPECT_EQ(document["title"], "Tone A");
    EXPECT_EQ(document["tabTitle"], "Tone A");
    // The player marks are the recorded tab's alone. Firefox goes on showing
    // E's session once E is muted, so A's last change is never published.
    Json marked = Json::array();
    for (const Json& mark : document["mediaMarks"])
        if (mark.value("kind", "") == "item") marked.push_back(mark.value("title", ""));
    Json expected = Json::array({"Tone A", "Tone A next"});
    if (chromium()) expected.push_back("Tone A last");
    EXPECT_EQ(marked, expected) << document["mediaMarks"];
    const auto audio = user->library() / (document["id"].get<std::string>() + ".caf");
    // B, C and D where E's start and mute do not click.
    const auto eTone = amplitudes(audio, 1250);
    const double toneA = loudest(amplitudes(audio, 440)), toneB = loudest(amplitudes(audio, 1000), eTone),
                 toneC = loudest(amplitudes(audio, 1500), eTone), toneD = loudest(amplitudes(audio, 660), eTone);
    // How long E sounded before its mute took: 20 ms windows where it is
    // above a twentieth of its level.
    const auto eShort = amplitudes(audio, 1250, 0.02);
    const double eHeard =
        0.02 * static_cast<double>(std::count_if(eShort.begin(), eShort.end(), [](double v) { return v > 0.015; }));
    std::cout << "amplitudes: A " << toneA << ", B " << toneB << ", C " << toneC << ", D " << toneD
              << " (where E is silent); E sounded for " << eHeard << " s, at most " << loudest(eShort) << "\n";
    EXPECT_GT(toneA, 0.2);
    EXPECT_LT(toneB, 0.001);
    EXPECT_LT(toneC, 0.001);
    EXPECT_LT(toneD, 0.001);
    EXPECT_LT(eHeard, 0.3);
}

// Karvona killed: its status stops, and the extension gives back every tab
// it muted.
TEST_P(TabOnlyEndToEndTest, EveryTabIsGivenBackWithinFiveSecondsOfTheAppBeingKilled) {
    recordTabAWithOthersMuted();
    if (HasFatalFailure()) return;
    const auto appPid = bus.owner(kApplicationId);
    ASSERT_TRUE(appPid.has_value());
    ASSERT_EQ(kill(*appPid, SIGKILL), 0);
    const double killed = seconds();
    EXPECT_TRUE(runUntil([&] { return tabStates() == states("user", "", ""); }, 5)) << tabStates();
    std::cout << "tabs given back " << seconds() - killed << " s after the app was killed\n";
}

// The browser quits while the recording runs and starts again on the same
// profile with its tabs: what the extension muted is given back at start.
TEST_P(TabOnlyEndToEndTest, ABrowserRestartedDuringTheRecordingGivesTheTabsBackAtStart) {
    recordTabAWithOthersMuted();
    if (HasFatalFailure()) return;
    // Firefox keeps its session only when the user quits it (Ctrl+Q), not
    // when the remote protocol closes it.
    if (!chromium()) {
        keys("ctrl+q");
        // Firefox goes on the key's press, and its window with it; xdotool
        // then leaves the keys held, which would quit every later Firefox.
        std::system("xdotool keyup ctrl+q");
        ASSERT_TRUE(runUntil([&] { return browser->exited(); }, 20)) << "the browser did not quit";
    }
    browser->stop();
    startBrowser();
    if (HasFatalFailure()) return;
    const double started = seconds();
    inspector = browser->openTab(browser->extensionPage("popup.html"));
    ASSERT_NE(inspector, "") << browser->failure();
    // The reopened tabs (and the new blank one): C still the user's, no
    // other muted.
    const auto givenBack = [&] {
        const Json all = tabStates(true);
        if (!all.is_array() || all.size() < 4) return false;
        Json others = all;
        others.erase(std::remove(others.begin(), others.end(), Json("")), others.end());
        return others == Json::array({"user"});
    };
    EXPECT_TRUE(runUntil(givenBack, 10)) << tabStates(true);
    std::cout << "tabs given back " << seconds() - started << " s after the browser started: " << tabStates(true)
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(Browsers, TabOnlyEndToEndTest,
                         ::testing::Values(BrowserEngine::Chromium, BrowserEngine::Firefox), [](const auto& engine) {
                             return engine.param == BrowserEngine::Chromium ? "Chromium" : "Firefox";
                         });

}  // namespace
}  // namespace karvona::platform
