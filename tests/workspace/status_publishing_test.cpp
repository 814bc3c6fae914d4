/*
 * Checks what the controller announces, to whom and how often: scripts run in the page, and
 * messages sent to the toolbar extension. Tests bring the controller into a state through page
 * requests, fake audio and ticks of the virtual clock, then read the records left in web and
 * messenger. A library change is announced when the key made of state and recording changes.
 * Counts cover what came since the last clear(), so the place of that call decides what a check
 * means.
 */
#include <tuple>

#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

class StatusPublishingTest : public ViewControllerTest {
protected:
    void SetUp() override { makeController(); }
    // Compares whole scripts, so the plain change and the library change are counted apart.
    int count(const std::string& script) const {
        return static_cast<int>(std::count(web->scripts.begin(), web->scripts.end(), script));
    }
    // Matches the beginning alone, because the detail after it differs with the reading. rfind
    // from position 0 can match nowhere else.
    int meterEvents() const {
        return static_cast<int>(std::count_if(web->scripts.begin(), web->scripts.end(), [](const std::string& s) {
            return s.rfind("window.dispatchEvent(new CustomEvent('karvonameter',{detail:", 0) == 0;
        }));
    }
    void clear() {
        web->scripts.clear();
        messenger.messages.clear();
    }
};

TEST_F(StatusPublishingTest, EachSessionTransitionAnnouncesALibraryChange) {
    controller->publishState();
    EXPECT_EQ(web->scripts, (std::vector<std::string>{kChange, kLibraryChange}));
    controller->publishState();
    // Nothing was cleared since the first publication, so a total of one shows that the second
    // announced no library change.
    EXPECT_EQ(count(kLibraryChange), 1);

    clear();
    request("start");
    const std::string id = currentId();
    settle();  // starting → recording
    EXPECT_EQ(count(kLibraryChange), 2);

    // A tick that changes only the duration: change event and "state", no library change.
    deliverAudio(0.3);
    clear();
    tick(0.5);
    EXPECT_EQ(count(kChange), 1);
    EXPECT_EQ(count(kLibraryChange), 0);
    EXPECT_EQ(messenger.named("state").size(), 1u);

    clear();
    request("stop");
    settle();  // stopping → idle with the saved recording
    EXPECT_EQ(count(kLibraryChange), 2);
    clear();
    controller->publishState();
    EXPECT_EQ(count(kLibraryChange), 0);  // the key stays "idle:" + id
    // The state message goes out even though the key stayed the same.
    EXPECT_EQ(messenger.named("state").back().payload["status"]["session"]["id"], id);
}

TEST_F(StatusPublishingTest, ADiscardedRecordingEndsWithTheEmptyKey) {
    request("start");
    settle();
    // No audio was delivered, so stopping discards the recording and the key ends without an id.
    request("stop");
    settle();
    clear();
    // "idle:" was already published when the recording was discarded.
    controller->publishState();
    EXPECT_EQ(count(kLibraryChange), 0);
    capture.holdCompletions = true;  // stay in "starting"
    request("start");
    EXPECT_EQ(count(kLibraryChange), 1);
}

TEST_F(StatusPublishingTest, TheExtensionGetsTheStatusWithoutNulls) {
    request("start");
    settle();
    auto sent = messenger.named("state");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().extension, "app.karvona.Karvona.Extension");
    const Json& status = sent.back().payload["status"];
    EXPECT_EQ(status["state"], "recording");
    // Null members are left out for the extension, while the page's own status below keeps
    // durationLimitSeconds as null.
    EXPECT_FALSE(status["session"].contains("durationLimitSeconds"));
    EXPECT_FALSE(status["session"].contains("envelope"));
    EXPECT_TRUE((*request("status").value)["session"]["durationLimitSeconds"].is_null());
}

TEST_F(StatusPublishingTest, WithoutAWebViewTheExtensionIsStillTold) {
    // The fixture's controller goes first, so that two controllers do not share the fakes. Nothing
    // is cleared, so the count of one also shows that setup sent no state.
    controller.reset();
    ViewController bare(environment());  // no loadView: no web view
    bare.publishState();
    EXPECT_EQ(messenger.named("state").size(), 1u);
}

TEST_F(StatusPublishingTest, MetersGoOutTenTimesASecondOnlyWhileRecording) {
    controller->publishMeter();
    EXPECT_TRUE(messenger.named("meter").empty());

    capture.holdCompletions = true;
    request("start");
    controller->publishMeter();  // starting
    EXPECT_EQ(meterEvents(), 0);
    capture.holdCompletions = false;
    // The queue is looked at again after settling, so the start has run all the way through before
    // audio is delivered.
    while (!capture.heldCompletions.empty()) {
        capture.releaseCompletions();
        settle();
    }
    const std::string id = currentId();
    deliverAudio(0.5);
    clear();
    tick(1.0);
    // A reading the page would draw as the last one goes once a second (the
    // first, and the one a second later); the toolbar gets every one.
    EXPECT_GE(meterEvents(), 1);
    EXPECT_LE(meterEvents(), 2);
    auto meters = messenger.named("meter");
    // One message per 0.1 s over one second makes ten.
    ASSERT_EQ(meters.size(), 10u);
    const Json& meter = meters.back().payload["meter"];
    EXPECT_EQ(meter["sessionId"], id);
    EXPECT_EQ(meter.size(), 8u);
    EXPECT_EQ(meter["sampleRate"], 48000.0);

    // Readings that change reach the page each time.
    clear();
    // Levels rise from 0.1 to 0.5, so no reading looks like the one before it and five rounds give
    // five events.
    for (int i = 1; i <= 5; ++i) {
        deliverAudio(0.1, 0.1f * static_cast<float>(i));
        tick(0.1);
    }
    EXPECT_EQ(meterEvents(), 5);

    request("stop");
    // Without settle() the controller is still stopping. What the request itself sent is dropped
    // first.
    clear();
    controller->publishMeter();  // stopping
    EXPECT_EQ(meterEvents(), 0);
    EXPECT_TRUE(messenger.named("meter").empty());
}

TEST_F(StatusPublishingTest, AHiddenPageGetsNoMeterAndOneChangeWhenShownAgain) {
    request("start");
    settle();
    deliverAudio(0.5);
    // The controller gets no pageVisibilityChanged call for this, so the checks below show that
    // the view's own flag is enough to hold events back.
    web->visible = false;
    clear();
    // Two seconds at ten readings a second give the toolbar the 20 meters counted below.
    tick(2.0);
    EXPECT_EQ(meterEvents(), 0);
    EXPECT_EQ(count(kChange), 0);
    // The toolbar still gets both.
    EXPECT_EQ(messenger.named("meter").size(), 20u);
    EXPECT_FALSE(messenger.named("state").empty());

    web->visible = true;
    controller->pageVisibilityChanged(true);
    // The second call repeats the first and must add no change event.
    controller->pageVisibilityChanged(true);
    EXPECT_EQ(count(kChange), 1);
    clear();
    tick(0.1);
    EXPECT_EQ(meterEvents(), 1);
}

TEST_F(StatusPublishingTest, HealthChecksPublishOnlyWhatTheClockOrTheMessageShows) {
    request("start");
    settle();
    // Runs one round: new audio, then half a second of clock. The records are cleared in between,
    // so the pair holds the change events and state messages of that half second alone.
    const auto checks = [&](double audio) {
        deliverAudio(audio);
        clear();
        tick(0.5);
        return std::pair{count(kChange), messenger.named("state").size()};
    };
    EXPECT_EQ(checks(0.3), (std::pair{1, std::size_t{1}}));  // the first second
    EXPECT_EQ(checks(0.3), (std::pair{0, std::size_t{0}}));  // still 0 s shown
    // 0.3 + 0.3 + 0.5 = 1.1 seconds of audio, so the shown second goes from 0 to 1.
    EXPECT_EQ(checks(0.5), (std::pair{1, std::size_t{1}}));  // 1 s
}

TEST_F(StatusPublishingTest, AFailedStateDeliveryIsLoggedOnceAndAgainWhenItRecoversOrFailsAnotherWay) {
    const std::string refused = "Could not deliver: Connection refused.";
    const std::string missing =
        "Could not deliver to \u201C/run/user/1000/karvona/app.karvona.Karvona.Extension.sock\u201D: No such file or "
        "directory.";
    // Each step: what delivery gives, how often, the line it logs (none: "").
    const std::vector<std::tuple<std::optional<std::string>, int, std::string>> steps = {
        {std::nullopt, 2, ""},
        {missing, 5, "Status delivery failed: " + missing},
        {refused, 2, "Status delivery failed: " + refused},
        {std::nullopt, 3, "Status delivery works again."},
        {missing, 1, "Status delivery failed: " + missing},
    };
    // The order of the steps matters, since a result is judged against the one before. The last
    // failure repeats an earlier text but follows a recovery, so it is logged again.
    for (const auto& [failure, times, line] : steps) {
        log.lines.clear();
        messenger.failure = failure;
        for (int i = 0; i < times; ++i) controller->publishState();
        // The meter call must add no line of its own.
        controller->publishMeter();
        if (line.empty()) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u) << line;
        EXPECT_EQ(log.lines[0].level, failure ? LogLevel::Error : LogLevel::Default);
        EXPECT_EQ(log.lines[0].category, "ToolbarStatus");
        EXPECT_EQ(log.lines[0].message, line);
    }
}

}  // namespace
}  // namespace karvona
