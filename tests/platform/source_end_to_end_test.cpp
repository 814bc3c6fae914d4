// The staged application chooses the browser to record by itself, lists what
// could be recorded for the source picker, records the chosen one only, and
// waits for a browser that runs but has not played yet. Clients named as
// Debian's browsers name theirs stand in for the browsers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::StandInProcess;
using karvona::testing::TonePlayer;
using karvona::testing::namedAs;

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
        return runUntil([&] { return round(number).has_value() || app->exited(); }, kRunTimeout) &&
               !app->exited();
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
            return app->exited() || std::any_of(statuses.begin(), statuses.end(), [](const Json& s) {
                       return s.value("state", "") == "recording";
                   });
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

}  // namespace
}  // namespace karvona::platform
