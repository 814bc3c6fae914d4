// The staged application chooses the browser to record by itself, lists what
// could be recorded for the source picker, records the chosen one only, and
// waits for a browser that runs but has not played yet. Clients named as
// Debian's browsers name theirs stand in for the browsers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "browsers/browser.h"
#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::Browser;
using karvona::testing::BrowserEngine;
using karvona::testing::BrowserOptions;
using karvona::testing::namedAs;
using karvona::testing::StandInProcess;
using karvona::testing::TonePlayer;

constexpr double kRunTimeout = 60;

// Records `seconds`, keeps the source list of the moment in the saved
// recording's page settings, then chooses `choose` (when given) and records
// once more.
std::string sourcesPage(double seconds, const std::string& choose) {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body>
<script>
const seconds = )HTML" +
           std::to_string(seconds) + R"HTML(;
const choose = )HTML" +
           Json(choose).dump() + R"HTML(;
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
let round = 0, phase = 'recording', sources = null, source = null;
addEventListener('karvonachange', async () => {
    const status = await post({type: 'status'});
    const session = status.session || {};
    if (phase === 'recording' && status.state === 'recording' && session.duration >= seconds) {
        phase = 'stopping';
        source = status.source || null;
        await post({type: 'stop'});
    } else if (phase === 'stopping' && status.state === 'idle' && session.state === 'saved') {
        phase = 'done';
        await post({type: 'update', id: session.id, session: {settings: {round, sources, source}}});
        if (round === 0 && choose) {
            round = 1;
            await post({type: 'set-source', id: choose});
            sources = await post({type: 'sources'});
            phase = 'recording';
            post({type: 'start'});
        }
    }
});
(async () => {
    sources = await post({type: 'sources'});
    post({type: 'start'});
})();
</script>
</body></html>
)HTML";
}

class SourceEndToEndTest : public EndToEndTest {
protected:
    void TearDown() override { quitApplication(); }

    // The saved recording of a round, once there.
    std::optional<Json> round(int number) const {
        for (const Json& document : savedDocuments())
            if (at(document, "settings.round") == number) return document;
        return std::nullopt;
    }

    bool waitForRound(int number) {
        return runUntil([&] { return round(number).has_value() || app->exited(); }, kRunTimeout) && !app->exited();
    }

    // The mean level of the envelope between two times, in seconds.
    static double level(const Json& document, double from, double to) {
        const Json& envelope = document["envelope"];
        double sum = 0;
        int count = 0;
        for (std::size_t i = static_cast<std::size_t>(from / 0.02); i < envelope.size() && i * 0.02 < to; ++i) {
            sum += envelope[i].get<double>();
            ++count;
        }
        return count ? sum / count : -1;
    }
};

TEST_F(SourceEndToEndTest, RecordsThePlayingBrowserByItselfListsBothAndRecordsOnlyTheOneChosen) {
    TonePlayer firefox(*server, "", true, namedAs(karvona::testing::kFirefoxESRClient));
    firefox.play("music", 440, 0.2);
    TonePlayer chromium(*server, "", true, namedAs(karvona::testing::kChromiumClient));
    TonePlayer flatpak(*server, "", true, namedAs(karvona::testing::kFlatpakFirefoxClient));
    tree->replaceWorkspacePage(sourcesPage(2, "chromium"));
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    launchApplication();

    // Once Firefox is being recorded, Chromium plays too, louder: the
    // automatic choice holds for the whole recording.
    ASSERT_TRUE(runUntil(
        [&] {
            const auto statuses = listener.statuses();
            return app->exited() || std::any_of(statuses.begin(), statuses.end(),
                                                [](const Json& s) { return s.value("state", "") == "recording"; });
        },
        kRunTimeout));
    chromium.play("music", 660, 0.5);

    ASSERT_TRUE(waitForRound(0)) << app->errors();
    const Json first = *round(0);
    EXPECT_EQ(first.value("title", ""), "Firefox recording");
    EXPECT_NEAR(level(first, 0.5, 1.8), 0.2 / std::sqrt(2.0), 0.02) << first["envelope"].dump();
    EXPECT_EQ(at(first, "settings.source"), (Json{{"automatic", true}, {"name", "Firefox"}}));

    const Json sources = at(first, "settings.sources");
    ASSERT_TRUE(sources.value("ok", false)) << sources;
    std::vector<std::string> ids;
    for (const Json& entry : sources["sources"]) ids.push_back(entry.value("id", "?"));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), "");
    for (const std::string expected : {"firefox-esr", "chromium", "org.mozilla.firefox"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), expected), ids.end()) << expected << " in " << sources;
    for (const Json& entry : sources["sources"]) {
        EXPECT_NE(entry.value("name", ""), "Karvona") << sources;
        EXPECT_EQ(entry.value("id", "").find("Karvona"), std::string::npos) << sources;
        EXPECT_NE(entry.value("id", ""), "WebKitWebProcess") << sources;
        if (entry.value("id", "") == "firefox-esr") {
            EXPECT_TRUE(entry.value("playing", false)) << entry;
        }
    }

    // The choice is kept in the preferences, and only Chromium is recorded.
    ASSERT_TRUE(waitForRound(1)) << app->errors();
    EXPECT_NE(readFile(user->preferences()).find("captureBundleIdentifier=chromium"), std::string::npos)
        << readFile(user->preferences());
    const Json second = *round(1);
    EXPECT_EQ(second.value("title", ""), "Chromium recording");
    EXPECT_EQ(at(second, "settings.sources.selected"), "chromium");
    // The two tones together would be louder than the chosen one alone.
    EXPECT_NEAR(level(second, 0.5, 1.8), 0.5 / std::sqrt(2.0), 0.02) << second["envelope"].dump();
}

TEST_F(SourceEndToEndTest, RecordBeforePlayRecordsTheBrowserFromWhenItStartsPlaying) {
    // A browser that runs but has opened no sound client yet.
    StandInProcess browser(folder / "bin", "chromium");
    tree->replaceWorkspacePage(sourcesPage(5, ""));
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    launchApplication();

    auto recording = [&] {
        for (const auto& status : listener.statuses())
            if (status.value("state", "") == "recording") return true;
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return recording() || app->exited(); }, kRunTimeout))
        << "no recording started; " << (listener.statuses().empty() ? Json() : listener.statuses().back()) << "\n"
        << app->errors();
    // Two seconds on, the browser plays (as a new client of its own).
    runUntil([] { return false; }, 2);
    TonePlayer chromium(*server, "", true, namedAs(karvona::testing::kChromiumClient));
    chromium.play("music", 440, 0.5);

    ASSERT_TRUE(waitForRound(0)) << app->errors();
    const Json document = *round(0);
    EXPECT_EQ(document.value("title", ""), "Chromium recording");
    EXPECT_LT(level(document, 0, 1.5), 1e-4) << document["envelope"].dump();
    EXPECT_NEAR(level(document, 3, 4.5), 0.5 / std::sqrt(2.0), 0.02) << document["envelope"].dump();
    for (const auto& status : listener.statuses())
        EXPECT_EQ(status.value("error", "").find("Could not start"), std::string::npos) << status;
}

// A page of the test's that plays a sine from the moment it is loaded.
constexpr const char* kTonePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tone</title></head><body>
<script>
const context = new AudioContext();
const tone = context.createOscillator();
const gain = context.createGain();
tone.frequency.value = 440;
gain.gain.value = 0.3;
tone.connect(gain).connect(context.destination);
tone.start();
window.running = () => context.state === 'running';
</script>
</body></html>
)HTML";

class RealBrowserSourceTest : public SourceEndToEndTest, public ::testing::WithParamInterface<BrowserEngine> {
protected:
    void SetUp() override {
        SourceEndToEndTest::SetUp();
        if (setUpStopped()) return;
        // The test command installs both; a developer's machine may lack one.
        if (!karvona::testing::browserProgram(GetParam())) GTEST_SKIP() << "the browser is not installed";
    }
    void TearDown() override {
        SourceEndToEndTest::TearDown();
        browser.reset();
    }

    // The browser's playback stream on the sound server, once it is there.
    bool browserPlays(const std::string& binary) const {
        for (const Json& input : server->list("sink-inputs"))
            if (input.value("properties", Json::object()).value("application.process.binary", "") == binary)
                return true;
        return false;
    }

    std::unique_ptr<Browser> browser;
};

TEST_P(RealBrowserSourceTest, RecordWithFreshPreferencesRecordsTheBrowserThatPlays) {
    const bool chromium = GetParam() == BrowserEngine::Chromium;
    Environment environment = desktopEnvironment();
    // Short, like the runtime folder: Chromium keeps sockets there.
    environment["TMPDIR"] = (user->runtime() / "tmp").string();
    std::filesystem::create_directories(*environment["TMPDIR"]);
    BrowserOptions options;
    options.engine = GetParam();
    options.profile = folder / (chromium ? "chromium-profile" : "firefox-profile");
    options.logFolder = folder / "logs";
    options.environment = environment;
    browser = std::make_unique<Browser>(options);
    ASSERT_TRUE(browser->started()) << browser->failure();

    writeFile(folder / "tone.html", kTonePage);
    const std::string tab = browser->openTab(fileURI(folder / "tone.html"));
    ASSERT_NE(tab, "") << browser->failure();
    ASSERT_TRUE(browser->waitFor(tab, "window.running && window.running()", 20).value == true) << browser->log();
    const std::string binary = chromium ? "chromium" : "firefox-esr";
    ASSERT_TRUE(runUntil([&] { return browserPlays(binary); }, 20)) << server->list("sink-inputs");

    tree->replaceWorkspacePage(sourcesPage(3, ""));
    launchApplication();
    ASSERT_TRUE(waitForRound(0)) << app->errors();
    const Json document = *round(0);
    EXPECT_EQ(document.value("title", ""), chromium ? "Chromium recording" : "Firefox recording");
    EXPECT_GT(level(document, 1, 2.5), 0.1) << document["envelope"].dump();
    EXPECT_EQ(at(document, "settings.source.automatic"), true);
}

INSTANTIATE_TEST_SUITE_P(Browsers, RealBrowserSourceTest,
                         ::testing::Values(BrowserEngine::Chromium, BrowserEngine::Firefox),
                         [](const auto& row) { return row.param == BrowserEngine::Chromium ? "Chromium" : "Firefox"; });

}  // namespace
}  // namespace karvona::platform
