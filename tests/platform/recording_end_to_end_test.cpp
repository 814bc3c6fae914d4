// The staged application records a browser's tone from a private sound
// server, driven by a page of the test's through the real request channel,
// and tells the extension about it over its socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::TonePlayer;

constexpr double kToneAmplitude = 0.5;
constexpr double kRecordSeconds = 3;
constexpr double kRunTimeout = 60;

// Starts a recording once loaded and stops it from the first change event
// at which the session holds the given seconds of audio.
std::string recordingPage(double seconds) {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body>
<script>
const seconds = )HTML" +
           std::to_string(seconds) + R"HTML(;
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
let stopping = false;
addEventListener('karvonachange', async () => {
    if (stopping) return;
    const status = await post({type: 'status'});
    if (status.state === 'recording' && status.session && status.session.duration >= seconds) {
        stopping = true;
        await post({type: 'stop'});
    }
});
post({type: 'start'});
</script>
</body></html>
)HTML";
}

bool holdsNull(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_object() || value.is_array())
        return std::any_of(value.begin(), value.end(), [](const Json& member) { return holdsNull(member); });
    return false;
}

// The session states in the order they were reported, repeats folded.
std::vector<std::string> stateSequence(const std::vector<Json>& statuses) {
    std::vector<std::string> states;
    for (const auto& status : statuses) {
        const std::string state = status.value("state", "");
        if (states.empty() || states.back() != state) states.push_back(state);
    }
    return states;
}

class RecordingEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        tree->replaceWorkspacePage(recordingPage(kRecordSeconds));
    }

    void TearDown() override { quitApplication(); }

    void launch() { launchApplication(); }

    // The tone is in every 20 ms level of the saved recording, the first
    // and last few aside (the stream's start and end).
    void expectToneEnvelope(const std::string& id) {
        const Json document = Json::parse(readFile(user->library() / (id + ".json")), nullptr, false);
        ASSERT_TRUE(document.is_object()) << readFile(user->library() / (id + ".json"));
        EXPECT_TRUE(std::filesystem::is_regular_file(user->library() / (id + ".caf")));
        EXPECT_EQ(document.value("state", ""), "saved");
        EXPECT_EQ(document.value("note", ""), "Saved");
        const double duration = document.value("duration", 0.0);
        EXPECT_GE(duration, kRecordSeconds);
        EXPECT_LT(duration, kRecordSeconds + 1.5);

        const Json& envelope = document["envelope"];
        ASSERT_TRUE(envelope.is_array());
        const auto frames = document.value("frames", std::int64_t{0});
        EXPECT_EQ(envelope.size(), static_cast<std::size_t>((frames + 959) / 960));
        const double expected = kToneAmplitude / std::sqrt(2.0);
        std::size_t off = 0;
        for (std::size_t i = 3; i + 3 < envelope.size(); ++i)
            if (std::fabs(envelope[i].get<double>() - expected) > 0.05 * expected) ++off;
        EXPECT_EQ(off, 0u) << "levels away from the tone's " << expected << ": " << envelope.dump();
    }
};

TEST_F(RecordingEndToEndTest, ThreeSecondsOfTheBrowsersToneReachTheLibraryAndTheExtensionHearsTheSession) {
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kFirefoxESRClient));
    browser.play("music", 440, kToneAmplitude);
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    launch();

    auto finished = [&]() -> std::optional<Json> {
        for (const auto& status : listener.statuses())
            if (status.value("state", "") == "idle" &&
                (at(status, "session.state") == "saved" || !status.value("error", "").empty()))
                return status;
        return std::nullopt;
    };
    ASSERT_TRUE(runUntil([&] { return finished() || app->exited(); }, kRunTimeout))
        << "no finished session reported; " << listener.statuses().size() << " statuses\n"
        << app->errors();
    ASSERT_FALSE(app->exited()) << app->errors();
    const Json last = *finished();
    ASSERT_EQ(last.value("error", "?"), "") << last;
    const std::string id = at(last, "session.id").get<std::string>();
    expectToneEnvelope(id);

    const std::vector<Json> statuses = listener.statuses();
    const std::vector<std::string> states = stateSequence(statuses);
    // Launch and each step of the session, nothing skipped.
    const std::vector<std::string> session = {"starting", "recording", "stopping", "idle"};
    ASSERT_GE(states.size(), session.size()) << last;
    EXPECT_EQ(std::vector<std::string>(states.end() - 4, states.end()), session);
    for (const auto& status : statuses) {
        EXPECT_FALSE(holdsNull(status)) << status;
        EXPECT_FALSE(at(status, "session").contains("envelope")) << status;
    }
    EXPECT_EQ(listener.malformed(), 0);

    // Meter messages all through the recording, about ten a second.
    const auto meters = listener.named("meter");
    ASSERT_GE(meters.size(), 25u);
    for (const auto& meter : meters) ASSERT_EQ(at(meter.userInfo, "meter.sessionId"), id) << meter.userInfo;
    const double span = meters.back().receivedAt - meters.front().receivedAt;
    const double rate = static_cast<double>(meters.size() - 1) / span;
    EXPECT_GT(rate, 8.0) << meters.size() << " meters in " << span << " s";
    EXPECT_LT(rate, 12.0) << meters.size() << " meters in " << span << " s";
    // The meter saw the tone.
    const Json lastMeter = at(meters.back().userInfo, "meter");
    EXPECT_EQ(lastMeter.value("state", ""), "signal") << lastMeter;
    EXPECT_NEAR(lastMeter.value("peakDb", 0.0), 20 * std::log10(kToneAmplitude), 1.0) << lastMeter;
}

TEST_F(RecordingEndToEndTest, WithoutAListenerTheConfiguredClientIsRecordedAndTheFailedDeliveryLoggedOnce) {
    writeFile(user->preferences(), "[Preferences]\ncaptureBundleIdentifier=org.karvona.test.browser\n");
    TonePlayer browser(*server, "org.karvona.test.browser");
    browser.play("music", 440, kToneAmplitude);
    // A browser playing as loud, but not the client the preference names.
    TonePlayer other(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    other.play("other", 660, kToneAmplitude);
    launch();

    ASSERT_TRUE(runUntil([&] { return !savedDocuments().empty() || app->exited(); }, kRunTimeout))
        << "nothing was saved\n"
        << app->errors();
    ASSERT_FALSE(app->exited()) << app->errors();
    const Json document = savedDocuments().front();
    expectToneEnvelope(document["id"].get<std::string>());

    // One line for all the states that found no listener, none for the meter.
    const std::string errors = app->errors();
    std::size_t failures = 0;
    for (auto at = errors.find("Status delivery failed: "); at != std::string::npos;
         at = errors.find("Status delivery failed: ", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << errors;
    EXPECT_NE(errors.find("app.karvona.Karvona.Extension.sock"), std::string::npos) << errors;
}

}  // namespace
}  // namespace karvona::platform
