// The staged application is killed while it records a browser's tone; the
// next launch finds the recording in its library, and the launch after that
// changes nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::TonePlayer;

constexpr double kRunTimeout = 60;
constexpr const char* kRecovered = "Recovered 1 recording after Karvona stopped unexpectedly.";

// Starts a recording and lets it run.
constexpr const char* kRecordingPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body><script>
window.webkit.messageHandlers.karvona.postMessage({type: 'start'});
</script></body></html>
)HTML";

// Lists the library whenever it changes and keeps the first list that holds
// a recording in that recording's page settings, where the test reads it.
constexpr const char* kListingPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body><script>
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
let kept = false;
async function look() {
    if (kept) return;
    const list = await post({type: 'list'});
    if (!Array.isArray(list) || list.length === 0 || kept) return;
    kept = true;
    const listed = list.map((d) => ({id: d.id, state: d.state, duration: d.duration, hasEnvelope: 'envelope' in d}));
    await post({type: 'update', id: list[0].id, session: {settings: {listed}}});
}
addEventListener('karvonalibrarychange', look);
look();
</script></body></html>
)HTML";

// Lists, then has a status published, so the test knows the page ran.
constexpr const char* kQuietPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body><script>
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
(async () => {
    await post({type: 'list'});
    await post({type: 'select-duration', seconds: 0});
})();
</script></body></html>
)HTML";

class RecoveryEndToEndTest : public EndToEndTest {
protected:
    void TearDown() override { quitApplication(); }

    std::filesystem::path staging() const { return user->library().parent_path() / ".staging"; }

    std::vector<std::string> workingFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(staging(), ignored))
            if (entry.path().extension() == ".caf") names.push_back(entry.path().filename());
        return names;
    }

    // Every file of the library and the staging folder: its size, when it
    // last changed and a hash of its bytes.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& folder : {user->library(), staging()}) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
                struct stat st {};
                ::stat(entry.path().c_str(), &st);
                files[entry.path().filename()] = std::to_string(st.st_size) + " bytes, changed " +
                                                 std::to_string(st.st_mtim.tv_sec) + "." +
                                                 std::to_string(st.st_mtim.tv_nsec) + ", hash " +
                                                 std::to_string(std::hash<std::string>()(readFile(entry.path())));
            }
        }
        return files;
    }
};

TEST_F(RecoveryEndToEndTest, ARecordingKilledMidwayIsInTheListAfterTheNextLaunch) {
    ASSERT_FALSE(setUpStopped());
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kFirefoxESRClient));
    browser.play("music", 440, 0.5);
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");

    tree->replaceWorkspacePage(kRecordingPage);
    launchApplication();
    std::string id;
    double recorded = 0;
    auto running = [&] {
        for (const auto& status : listener.statuses()) {
            if (status.value("state", "") != "recording") continue;
            id = at(status, "session.id").get<std::string>();
            const Json duration = at(status, "session.duration");
            if (duration.is_number()) recorded = std::max(recorded, duration.get<double>());
        }
        return recorded >= 2.5;
    };
    ASSERT_TRUE(runUntil([&] { return running() || app->exited(); }, kRunTimeout)) << app->errors();
    ASSERT_FALSE(app->exited()) << app->errors();
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(app->waitForExit(10));
    running();  // the statuses that came before the kill
    EXPECT_EQ(workingFiles(), std::vector<std::string>{"karvona-" + id + ".caf"});
    EXPECT_FALSE(std::filesystem::exists(user->library() / (id + ".caf")));

    // The next launch recovers it and says so.
    const std::size_t before = listener.statuses().size();
    tree->replaceWorkspacePage(kListingPage);
    launchApplication();
    const auto document = user->library() / (id + ".json");
    auto listedByThePage = [&] {
        const Json stored = Json::parse(readFile(document), nullptr, false);
        return at(stored, "settings.listed").is_array();
    };
    ASSERT_TRUE(runUntil([&] { return listedByThePage() || app->exited(); }, kRunTimeout)) << app->errors();
    const Json stored = Json::parse(readFile(document));
    const Json listed = at(stored, "settings.listed");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["state"], "saved");
    EXPECT_EQ(listed[0]["hasEnvelope"], false);
    // What was written up to the kill: at least what the last status counted,
    // at most one health tick and the capture's latency more.
    const double duration = listed[0]["duration"].get<double>();
    EXPECT_GE(duration, recorded - 0.05);
    EXPECT_LE(duration, recorded + 1.0);
    EXPECT_EQ(stored["note"], "Recovered after Karvona stopped unexpectedly.");
    // The tone is in the recovered audio, up to its last 20 ms levels.
    const Json& envelope = stored["envelope"];
    ASSERT_TRUE(envelope.is_array());
    EXPECT_EQ(envelope.size(), static_cast<std::size_t>((stored["frames"].get<std::int64_t>() + 959) / 960));
    std::size_t tone = 0;
    for (const auto& level : envelope)
        if (std::fabs(level.get<double>() - 0.5 / std::sqrt(2.0)) < 0.05) ++tone;
    EXPECT_GE(tone + 10, envelope.size()) << envelope.dump();
    EXPECT_EQ(stored["title"], "Firefox recording");
    EXPECT_TRUE(std::filesystem::is_regular_file(user->library() / (id + ".caf")));
    EXPECT_EQ(workingFiles(), std::vector<std::string>{});
    const auto statuses = listener.statuses();
    EXPECT_TRUE(std::any_of(statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end(),
                            [](const Json& status) { return status.value("error", "") == kRecovered; }))
        << "no status told of the recovery";
    quitApplication();

    // The launch after that finds nothing to do.
    const auto files = snapshot();
    const std::size_t quiet = listener.statuses().size();
    tree->replaceWorkspacePage(kQuietPage);
    launchApplication();
    ASSERT_TRUE(runUntil([&] { return listener.statuses().size() > quiet || app->exited(); }, kRunTimeout))
        << app->errors();
    EXPECT_EQ(listener.statuses().back().value("error", "?"), "");
    quitApplication();
    EXPECT_EQ(snapshot(), files);
}

}  // namespace
}  // namespace karvona::platform
