/*
 * Drives whole recording sessions through the controller: start, running, stop and save, with the
 * ways each step can fail. Requests and direct calls go in; a fake capture service supplies
 * applications, streams and errors; results are read from the status, the library and the trash.
 * Time and audio move when a test says so: tick() advances the clock, deliverAudio() feeds the
 * stream and settle() lets pending work finish. With capture.holdCompletions set, the service's
 * answers wait until they are released, which lets a test act in the middle of a start or a stop.
 */
#include "common/temp_files.h"
#include "common/uuid.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

constexpr const char* kNoAudio = "No audio is arriving. Check Firefox playback.";
constexpr const char* kSilent = "Firefox audio is arriving but is silent.";

// Builds the controller before each test body. Tests still change the capture content or the
// stored preferences afterwards, which works because these are read when a recording starts.
class RecordingSessionTest : public ViewControllerTest {
protected:
    void SetUp() override { makeController(); }
    // Starts a session and lets it reach "recording".
    std::string record() {
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "recording");
        return currentId();
    }
    // A stop is not finished when the request returns. settle() lets the saving run, after which
    // the recording is in the library or, without audio, in the trash.
    void stopAndFinish() {
        request("stop");
        settle();
    }
    Json status() { return *request("status").value; }
    // Lets every held service completion run, including those it leads to.
    void releaseHeld() {
        // One completion may lead to another service call that is held in turn, so a single
        // release would not be enough. settle() between the rounds lets that next call be made.
        while (!capture.heldCompletions.empty()) {
            capture.releaseCompletions();
            settle();
        }
    }
};

TEST_F(RecordingSessionTest, AStartCreatesTheRecordingAndAStopSavesIt) {
    Reply reply = request("start");
    ASSERT_TRUE(reply.value);
    // The request answers before the service does, so this reply shows the session as it is first
    // created.
    EXPECT_EQ((*reply.value)["state"], "starting");
    const Json session = (*reply.value)["session"];
    // The browser is not known until the sound server has listed what plays.
    EXPECT_EQ(session["title"], "Your browser recording");
    EXPECT_EQ(session["state"], "recording");
    EXPECT_EQ(session["duration"], 0);
    EXPECT_EQ(session["sampleRate"], 48000);
    EXPECT_EQ(session["channels"], 2);
    EXPECT_TRUE(session["durationLimitSeconds"].is_null());
    EXPECT_FALSE(session.contains("envelope"));
    // Created is in milliseconds while the fake clock counts seconds, hence the factor of 1000 and
    // the tolerance of one millisecond.
    EXPECT_NEAR(session["created"].get<double>(), loop.wallClock() * 1000, 1);
    const std::string id = session["id"];
    EXPECT_TRUE(isValidUUID(id));

    settle();
    EXPECT_EQ(controller->state(), "recording");
    // The start document is there while the audio is still being made.
    Json startDocument = Json::parse(readWholeFile(libraryRoot() / (id + ".json")));
    // The exact number of members is checked, so anything newly written to the start document will
    // fail here and has to be a deliberate change.
    EXPECT_EQ(startDocument.size(), 8u);
    EXPECT_EQ(startDocument["state"], "recording");
    EXPECT_EQ(startDocument["title"], "Firefox recording");
    EXPECT_EQ(status()["source"], (Json{{"automatic", true}, {"name", "Firefox"}}));
    EXPECT_EQ(stream().configuration.sampleRate, 48000);

    deliverAudio(2);
    tick(0.5);
    EXPECT_DOUBLE_EQ(status()["session"]["duration"].get<double>(), 2.0);
    // Two seconds at 48,000 frames a second.
    EXPECT_EQ(status()["session"]["frames"], 96000);

    stopAndFinish();
    Json finished = status();
    EXPECT_EQ(finished["state"], "idle");
    EXPECT_EQ(finished["error"], "");
    EXPECT_EQ(finished["session"]["state"], "saved");
    EXPECT_FALSE(finished["session"].contains("envelope"));
    EXPECT_TRUE(fs::exists(libraryRoot() / (id + ".caf")));
    Json saved = *request("get", Json{{"id", id}}).value;
    // The status leaves the envelope out, and "get" returns it. 96,000 frames in blocks of 960
    // give 100 values.
    EXPECT_EQ(saved["envelope"].size(), 100u);
    EXPECT_EQ(saved["note"], "Saved");
    EXPECT_GE(activations, 1);
    EXPECT_EQ(listing().value->size(), 1u);
}

TEST_F(RecordingSessionTest, TheAutoStopLimitIsFixedAtTheStart) {
    store.integers["optionalAutoStopSeconds"] = 180;
    record();
    // Changes the preference during the session, which must keep the 180 seconds it started with.
    request("select-duration", Json{{"seconds", 600}});
    EXPECT_EQ(status()["session"]["durationLimitSeconds"], 180);

    deliverAudio(179.5);
    tick(0.5);
    EXPECT_EQ(controller->state(), "recording");
    // Brings the audio to exactly 180 seconds. The limit counts delivered audio: the clock has
    // moved by about a second in this test.
    deliverAudio(0.5);
    tick(0.5);
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_DOUBLE_EQ(status()["session"]["duration"].get<double>(), 180.0);
    // Idle, the status reports the preference as it is now.
    EXPECT_EQ(status()["session"]["durationLimitSeconds"], 600);
}

// Walks through the messages in one session: none up to 5 seconds, then missing audio, then
// silence, then none again once something audible arrives. Each tick() after a delivery gives the
// controller the chance to look at the audio again.
TEST_F(RecordingSessionTest, HealthMessagesWaitForTheGracePeriod) {
    record();
    tick(5.0);
    EXPECT_EQ(controller->errorMessage(), "");
    // 5.5 seconds without audio are past the grace period; the 5.0 before were not.
    tick(0.5);
    EXPECT_EQ(controller->errorMessage(), kNoAudio);
    EXPECT_EQ(status()["errorCode"], "noAudio");
    deliverAudio(0.5, 0.0f);
    tick(0.5);
    EXPECT_EQ(controller->errorMessage(), kSilent);
    EXPECT_EQ(status()["errorCode"], "silent");
    deliverAudio(0.5, 0.00001f);  // not louder than the threshold
    tick(0.5);
    EXPECT_EQ(controller->errorMessage(), kSilent);
    // Loud enough to count as sound, which clears both the message and its code.
    deliverAudio(0.5, 0.5f);
    tick(0.5);
    EXPECT_EQ(controller->errorMessage(), "");
    EXPECT_EQ(status()["errorCode"], "");
}

TEST_F(RecordingSessionTest, RecordPressedBeforePlaybackWaitsAndNamesTheBrowserThatPlays) {
    // Two browsers run, neither has a sound client yet.
    capture.content.applications.clear();
    RunningProcess chromium, firefox;
    chromium.processID = 50;
    chromium.names = {"chromium"};
    firefox.processID = 51;
    firefox.names = {"firefox-esr"};
    // Two running browsers without a sound client give no way to choose, so the source stays
    // unnamed and the title general.
    capture.content.processes = {chromium, firefox};
    const std::string id = record();
    EXPECT_EQ(status()["session"]["title"], "Your browser recording");
    EXPECT_EQ(status()["source"], (Json{{"automatic", true}}));

    // The stream is already recording when Chromium's client appears. The name has to reach the
    // title, the source and the document on disk, which was first written without it.
    stream().attach(FakeCaptureService::client({"", "chromium", "Chromium", ""}, 9, 70));
    settle();
    EXPECT_EQ(status()["session"]["title"], "Chromium recording");
    EXPECT_EQ(status()["source"]["name"], "Chromium");
    Json startDocument = Json::parse(readWholeFile(libraryRoot() / (id + ".json")));
    EXPECT_EQ(startDocument["title"], "Chromium recording");

    // Past the grace period, to show that the health message also uses the name learned late.
    tick(5.5);
    EXPECT_EQ(controller->errorMessage(), "No audio is arriving. Check Chromium playback.");
    deliverAudio(1);
    stopAndFinish();
    EXPECT_EQ(status()["session"]["title"], "Chromium recording");
}

TEST_F(RecordingSessionTest, AStartOfOneTabIsTitledByItAndTakesTheBrowserItCameFrom) {
    // Firefox plays too, and started last: it would be the usual choice.
    capture.content.applications.push_back(FakeCaptureService::client({"", "chromium", "Chromium", ""}, 9, 20));
    // The title is cleaned before use: the spaces at both ends go and the tab character becomes a
    // space. The browser's name decides which application is captured.
    controller->startRecording({RecordedTab{"t-1", "  Song A\t(live)  "}, "chromium"});
    EXPECT_EQ(status()["session"]["title"], "Song A (live)");
    EXPECT_EQ(status()["session"]["tab"], (Json{{"token", "t-1"}}));
    settle();
    ASSERT_EQ(controller->state(), "recording");
    const std::string id = currentId();
    EXPECT_EQ(status()["source"]["name"], "Chromium");
    // Chromium alone is in the filter, although Firefox would have been picked by the usual rule.
    ASSERT_EQ(stream().filter.applications.size(), 1u);
    EXPECT_EQ(stream().filter.applications[0].names.processBinary, "chromium");
    Json startDocument = Json::parse(readWholeFile(libraryRoot() / (id + ".json")));
    EXPECT_EQ(startDocument["title"], "Song A (live)");
    EXPECT_EQ(startDocument[kTabTitleMember], "Song A (live)");
    EXPECT_FALSE(startDocument.contains("tab")) << "the token is the extension's business only";

    deliverAudio(1);
    stopAndFinish();
    const Json finished = status();
    EXPECT_EQ(finished["session"]["title"], "Song A (live)");
    // The token ends with the session, while the tab's title stays with the saved recording.
    EXPECT_FALSE(finished["session"].contains("tab"));
    Json saved = *request("get", Json{{"id", id}}).value;
    EXPECT_EQ(saved["title"], "Song A (live)");
    EXPECT_EQ(saved[kTabTitleMember], "Song A (live)");

    // A tab without a title, from a browser this program does not know: the
    // usual title and choice; and the next start from the window is a plain one.
    controller->startRecording({RecordedTab{"t-2", " "}, "konqueror"});
    settle();
    EXPECT_EQ(status()["session"]["title"], "Firefox recording");
    EXPECT_EQ(status()["session"]["tab"], (Json{{"token", "t-2"}}));
    deliverAudio(1);
    stopAndFinish();
    // A start by request brings no tab. Nothing of the previous tab may remain in the new session.
    record();
    EXPECT_FALSE(status()["session"].contains("tab"));
    EXPECT_FALSE(status()["session"].contains(kTabTitleMember));
    EXPECT_EQ(status()["session"]["title"], "Firefox recording");
}

TEST_F(RecordingSessionTest, StartsAndStopsOutOfTurnOnlyRepublish) {
    capture.holdCompletions = true;
    request("start");
    const std::string id = currentId();
    // A stop while starting changes nothing and is not remembered either: once the completions are
    // released, the state becomes "recording".
    EXPECT_EQ((*request("stop").value)["state"], "starting");
    EXPECT_EQ((*request("start").value)["session"]["id"], id);
    releaseHeld();
    EXPECT_EQ(controller->state(), "recording");
    capture.holdCompletions = false;
    EXPECT_EQ((*request("start").value)["session"]["id"], id);
    // Three start requests were made, and a single stream came of them.
    EXPECT_EQ(capture.streams.size(), 1u);
}

// A document without audio is of no use in the library, but it is moved to the trash and not
// erased. The status then has no session, as nothing was saved.
TEST_F(RecordingSessionTest, ACaptureWithoutAudioMovesTheHalfMadeRecordingToTheTrash) {
    std::string id = record();
    stopAndFinish();
    Json finished = status();
    EXPECT_EQ(finished["error"],
              "No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound "
              "server is running and that Firefox is playing.");
    EXPECT_EQ(finished["errorCode"], "noAudio");
    EXPECT_FALSE(finished.contains("session"));
    EXPECT_FALSE(fs::exists(libraryRoot() / (id + ".json")));
    EXPECT_TRUE(fs::exists(dir.path() / "Trash" / "files" / (id + ".json")));
}

TEST_F(RecordingSessionTest, AWriteFailureInterruptsAndSavesWhatWasWritten) {
    std::string id = record();
    deliverAudio(1);
    // 480 frames whose buffer list reports error -50. The write fails on this buffer, after one
    // good second has been stored.
    SampleBuffer unreadable(AudioFormat::standard(48000, 2), {std::vector<float>(480), std::vector<float>(480)});
    unreadable.setAudioBufferListStatus(-50);
    stream().deliver(unreadable);
    settle();
    EXPECT_EQ(controller->state(), "idle");
    Json saved = *request("get", Json{{"id", id}}).value;
    EXPECT_EQ(saved["note"], "Saved available audio. Cannot read audio buffer (-50).");
    // The good second alone: 48,000 frames, and none of the 480 from the failed buffer.
    EXPECT_EQ(saved["frames"], 48000);
    // The reason is kept in the recording's note, so the controller's own message stays empty.
    EXPECT_EQ(controller->errorMessage(), "");
}

TEST_F(RecordingSessionTest, AStreamThatStopsByItselfEndsTheSession) {
    record();
    deliverAudio(1, 0.0f);
    // The stream ends with an error and without a stop request. The second already delivered is
    // saved, and as it held nothing but zeros the user is told about the silence instead of the
    // lost connection.
    stream().stopByItself(PlatformError(kCaptureErrorDomain, 1, "The audio server connection was lost."));
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(controller->errorMessage(), "This recording appears silent. It remains in your library.");
    EXPECT_EQ(status()["session"]["note"], "This recording appears silent. Check Firefox playback.");
}

TEST_F(RecordingSessionTest, StartFailuresReturnToIdleWithTheirMessage) {
    struct Case {
        const char* name;
        // Sets up one failure on a fresh service. The cases break at different points: no suitable
        // application in the content, an error while listing the content, an error when the stream
        // starts.
        std::function<void(FakeCaptureService&)> arrange;
        std::string message;
        std::string code;
    } cases[] = {
        {"no browser",
         [](FakeCaptureService& c) { c.content.applications = {FakeCaptureService::application("mpv", 7)}; },
         "Could not start: Open a web browser, then try again.", ""},
        {"access declined",
         [](FakeCaptureService& c) {
             c.contentError = PlatformError(kCaptureErrorDomain, kCaptureAccessDeclined, "Access was refused.");
         },
         "Could not start: Access was refused.\nCheck that the sound server is running and that your browser is "
         "playing.",
         "captureAccess"},
        {"other capture error",
         [](FakeCaptureService& c) { c.startError = PlatformError(kCaptureErrorDomain, 2, "Busy."); },
         "Could not start: Busy.", ""},
    };
    for (const auto& c : cases) {
        // Removes the error left by the previous case, which would otherwise hide the one being
        // arranged.
        capture = FakeCaptureService();
        c.arrange(capture);
        int before = activations;
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "idle") << c.name;
        EXPECT_EQ(controller->errorMessage(), c.message) << c.name;
        // Declined access has a code of its own and extra advice in the message. Another error
        // from the same domain gets neither.
        EXPECT_EQ(status()["errorCode"], c.code) << c.name;
        EXPECT_FALSE(status().contains("session")) << c.name;
        // Counted from the value before the request, so each failed start has to add exactly one
        // activation.
        EXPECT_EQ(activations, before + 1) << c.name;
    }
    // No failed start may leave a document behind, not even the one that got as far as starting a
    // stream.
    EXPECT_TRUE(fs::is_empty(libraryRoot()));
}

TEST_F(RecordingSessionTest, AFailedFirstDocumentStopsTheCaptureAndFailsTheStart) {
    // Holds the start half way, so the library folder can be removed after the start was accepted
    // but before the first document is written.
    capture.holdCompletions = true;
    request("start");
    // Nothing can be written into a library folder that is gone.
    fs::remove_all(libraryRoot());
    // Held answers are released next, and calls made from then on complete without waiting.
    capture.holdCompletions = false;
    releaseHeld();
    EXPECT_EQ(controller->state(), "idle");
    // Compares the beginning of the message, since the rest depends on the path and the system's
    // error text.
    EXPECT_EQ(controller->errorMessage().rfind("Could not start: Could not write", 0), 0u)
        << controller->errorMessage();
    // The capture was already under way when the document failed, so it has to be stopped as well.
    EXPECT_FALSE(stream().running);
    EXPECT_FALSE(status().contains("session"));
    // The recorder is idle again: the next start goes ahead.
    fs::create_directories(libraryRoot());
    record();
}

TEST_F(RecordingSessionTest, AQuitWhileStartingWaitsForTheRecordingToBeSaved) {
    capture.holdCompletions = true;
    request("start");
    const std::string id = currentId();
    int quits = 0;
    // The callback must run once, and not before the recorder is idle. Until then quits stays 0.
    controller->prepareForQuit([&] { ++quits; });
    settle();
    EXPECT_EQ(quits, 0);
    // The start goes ahead and is stopped at once; the stop waits for the service.
    while (controller->state() == "starting") {
        // If nothing is held, no release can move the state on and the loop would not end, so the
        // test stops here instead.
        ASSERT_FALSE(capture.heldCompletions.empty());
        capture.releaseCompletions();
        settle();
    }
    EXPECT_EQ(controller->state(), "stopping");
    EXPECT_EQ(quits, 0);
    // The stop is waiting for the service at this point. From here on its answers are no longer
    // held back.
    capture.holdCompletions = false;
    releaseHeld();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "Trash" / "files" / (id + ".json")));  // nothing was captured
}

TEST_F(RecordingSessionTest, AQuitWhileRecordingCompletesAfterFinishing) {
    std::string id = record();
    deliverAudio(1);
    int quits = 0;
    // The check is inside the callback because the order is what matters: the audio must be in the
    // library at the moment the program is told it may quit.
    controller->prepareForQuit([&] {
        ++quits;
        EXPECT_TRUE(fs::exists(libraryRoot() / (id + ".caf")));
    });
    // prepareForQuit() starts the stop itself, before it returns and without a stop request.
    EXPECT_EQ(controller->state(), "stopping");
    settle();
    EXPECT_EQ(quits, 1);
}

TEST_F(RecordingSessionTest, BusyRulesOfTheLibraryRows) {
    std::string id = record();
    EXPECT_EQ(request("delete", Json{{"id", id}}).error, "Stop this recording before deleting it.");
    EXPECT_EQ((*storage().value)["canClear"], false);
    EXPECT_EQ(request("prepare-library-clear").error,
              "Finish recording, exporting or identifying before clearing the library.");
    // Clearing without a token is refused here because of the running recording, with the same
    // text as the preparation step.
    EXPECT_EQ(request("clear-library").error,
              "Finish recording, exporting or identifying before clearing the library.");
    deliverAudio(1);
    stopAndFinish();
    EXPECT_EQ((*storage().value)["canClear"], true);

    Reply prepared = request("prepare-library-clear");
    ASSERT_TRUE(prepared.value);
    // Clearing takes the token handed out by the preparation step, so the two requests have to
    // come in this order.
    ASSERT_TRUE(request("clear-library", Json{{"token", (*prepared.value)["token"]}}).value);
    EXPECT_FALSE(status().contains("session"));
}

TEST_F(RecordingSessionTest, DeletingTheCurrentRecordingAfterItFinishedIsAllowed) {
    std::string id = record();
    deliverAudio(1);
    stopAndFinish();
    // The session is still shown as the current one, but it is finished, so the rule against
    // deleting a running recording no longer applies.
    EXPECT_EQ(request("delete", Json{{"id", id}}).value, Json::parse(R"({"ok":true})"));
    EXPECT_EQ(status()["session"]["id"], id);  // current stays as it was
}

}  // namespace
}  // namespace karvona
