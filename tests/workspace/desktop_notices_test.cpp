// What the controller tells the desktop: notifications of what happened
// while the user may not look, the click that opens a recording, and the
// global start/stop shortcut.

#include "common/uuid.h"
#include "support/fake_desktop.h"
#include "support/fake_disk_space.h"
#include "support/working_audio.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Adds a notifier and a shortcut to the fixture's environment. launch() can be called again within
// a test: it puts a new controller over the same library folder, preferences and fakes, which
// plays a restart of the application.
class DesktopNoticesTest : public ViewControllerTest {
protected:
    void launch(const DiskSpace* disk = nullptr, bool withShortcut = true) {
        ViewControllerEnvironment env = environment();
        env.notifier = &notifier;
        if (withShortcut) env.globalShortcut = &shortcut;
        env.diskSpace = disk;
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        runBackgroundJobs();
    }
    // Checks that the start really led to a recording and returns its id, the one the notices
    // carry.
    std::string record() {
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "recording");
        return currentId();
    }
    Json status() { return *request("status").value; }
    // Has to match the controller's script character for character, because pageGot() compares
    // whole strings.
    std::string openScript(const std::string& id) const {
        return "window.dispatchEvent(new CustomEvent('karvonaopenrecording',{detail:{\"id\":\"" + id + "\"}}))";
    }
    bool pageGot(const std::string& script) const {
        return std::find(web->scripts.begin(), web->scripts.end(), script) != web->scripts.end();
    }

    FakeNotifier notifier;
    FakeGlobalShortcut shortcut;
};

TEST_F(DesktopNoticesTest, RecordingsStoppedByTheAutomaticStopOrAFullDiskAreNotified) {
    launch();
    // Stopped by the user: nothing to tell.
    record();
    deliverAudio(1);
    request("stop");
    settle();
    EXPECT_TRUE(notifier.sent.empty());

    // In seconds, so 180 becomes the "3 minutes" of the text. It takes effect with the next
    // recording, without a relaunch.
    store.integers["optionalAutoStopSeconds"] = 180;
    std::string id = record();
    // Delivers 180 seconds of sound while the virtual clock stands still. With only the half
    // second of tick() added, the limit is reached by the length of the audio, not by elapsed
    // clock time.
    deliverAudio(180);
    tick(0.5);
    ASSERT_EQ(controller->state(), "idle");
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0],
              (DesktopNotification{"recording-" + id, "Recording stopped",
                                   "The automatic stop ended \u201cFirefox recording\u201d after 3 minutes. It was "
                                   "saved in your library.",
                                   id}));

    // A silent one says so, as the page does.
    id = record();
    deliverAudio(180, 0.0f);
    tick(0.5);
    ASSERT_EQ(notifier.sent.size(), 2u);
    EXPECT_EQ(notifier.sent[1].body,
              "The automatic stop ended \u201cFirefox recording\u201d after 3 minutes. This recording appears "
              "silent. It remains in your library.");

    FakeDiskSpace disk;
    // Working audio takes 48000 frames * 2 channels * 2 bytes = 192000 bytes a second, so half a
    // minute is 5760000 bytes. Recording goes on with four times that free and stops once only one
    // is left.
    const std::uint64_t halfMinute = 30 * 48000 * 2 * 2;
    disk.spaces[dir.path() / ".staging"] = {halfMinute * 4, 1};
    launch(&disk);
    // The notifier outlives the relaunch, so the earlier notices are dropped for the count to
    // start at none.
    notifier.sent.clear();
    // Keeps the automatic stop out of the way, so that only the disk can end this recording.
    store.integers["optionalAutoStopSeconds"] = 0;
    id = record();
    deliverAudio(2);
    disk.spaces[dir.path() / ".staging"].availableBytes = halfMinute;
    tick(0.5);
    ASSERT_EQ(controller->state(), "idle");
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0],
              (DesktopNotification{"recording-" + id, "Recording stopped",
                                   "The recording stopped because the disk is almost full. It was saved in your "
                                   "library.",
                                   id}));
    // The page is given the same sentence as the notice, so both have to change together.
    EXPECT_EQ(status()["error"], notifier.sent[0].body);
}

TEST_F(DesktopNoticesTest, TheBrowsersAudioGoingQuietAndComingBackIsNotifiedOnceEach) {
    launch();
    std::string id = record();
    deliverAudio(1);
    tick(0.5);
    // Quiet audio below the silence threshold is no sound either.
    deliverAudio(4, 0.00001f);
    // Delivering the quiet buffers moved no time, so the wait runs on the virtual clock. These
    // five seconds are not yet enough; the next half second brings the notice.
    tick(5.0);
    EXPECT_TRUE(notifier.sent.empty());
    tick(0.5);
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0], (DesktopNotification{"audio-" + id, "The audio stopped",
                                                     "Nothing has come from Firefox for 5 seconds. The recording "
                                                     "goes on.",
                                                     id}));
    // The page's texts stay what they were: sound did arrive in this recording.
    EXPECT_EQ(controller->errorMessage(), "");
    // Staying quiet is no further news: the next notice is due only when sound returns.
    tick(3);
    EXPECT_EQ(notifier.sent.size(), 1u);

    deliverAudio(0.5);
    tick(0.5);
    ASSERT_EQ(notifier.sent.size(), 2u);
    EXPECT_EQ(notifier.sent[1], (DesktopNotification{"audio-" + id, "The audio is back",
                                                     "Firefox plays again, and the recording goes on.", id}));
    request("stop");
    settle();

    // A recording that never heard a sound.
    id = record();
    tick(5.5);
    ASSERT_EQ(notifier.sent.size(), 3u);
    EXPECT_EQ(notifier.sent[2].title, "No audio is arriving");
    EXPECT_EQ(notifier.sent[2].body,
              "Nothing has come from Firefox since the recording started. The recording goes on.");
    // Here the page gets an error as well, whereas the pause after sound above left errorMessage()
    // empty.
    EXPECT_EQ(controller->errorMessage(), "No audio is arriving. Check Firefox playback.");
}

TEST_F(DesktopNoticesTest, RecordingsRecoveredAtLaunchAreNotified) {
    // Nothing to recover, nothing to say.
    launch();
    EXPECT_TRUE(notifier.sent.empty());

    // Lays out what an interrupted recording leaves: a document still in the state "recording" and
    // its working audio in the staging folder, tied together by the id in both file names.
    const std::string id = newUUID();
    fs::create_directories(dir.path() / ".staging");
    // Relies on the first launch having made the library folder, since writeTextFile() creates
    // none.
    writeTextFile(libraryRoot() / (id + ".json"),
                  Json{{"id", id}, {"title", "Late show"}, {"created", 5.0}, {"state", "recording"}}.dump());
    writeWorkingAudio(dir.path() / ".staging" / ("karvona-" + id + ".caf"), 1);
    // Runs the background jobs before it returns, recovery among them, so the notice is already
    // there to check.
    launch();
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0], (DesktopNotification{"recovery", "Recording recovered",
                                                     "Recovered 1 recording after Karvona stopped unexpectedly.", id}));
}

TEST_F(DesktopNoticesTest, AnExportOfAllTracksTellsHowItEnded) {
    launch();
    const std::string id = (*request("sample").value)["id"];
    // Reports the end of an export directly, so no track is written. The notice names just the
    // last part of the folder: "/tmp/out/" has to give "out" despite its trailing slash, and a
    // count of 1 takes the singular.
    controller->exportAllFinished(id, 3, "/home/user/Music/Three little sounds");
    controller->exportAllFinished(id, 1, "/tmp/out/");
    controller->exportAllFailed(id, "Could not write \u201cTrack 2.mp3\u201d: No space left on device.");
    ASSERT_EQ(notifier.sent.size(), 3u);
    EXPECT_EQ(notifier.sent[0], (DesktopNotification{"export-" + id, "Export finished",
                                                     "Exported 3 tracks of \u201cThree little sounds\u201d to Three "
                                                     "little sounds.",
                                                     id}));
    EXPECT_EQ(notifier.sent[1].body, "Exported 1 track of \u201cThree little sounds\u201d to out.");
    EXPECT_EQ(notifier.sent[2],
              (DesktopNotification{"export-" + id, "Export failed",
                                   "Could not write \u201cTrack 2.mp3\u201d: No space left on device.", id}));
}

TEST_F(DesktopNoticesTest, AClickOpensTheRecordingOnceThePageListens) {
    ViewControllerEnvironment env = environment();
    controller = std::make_unique<ViewController>(std::move(env));
    controller->loadView();
    const std::string id = newUUID();

    // Before the page has said a word, the recording waits for it.
    controller->openRecording(id);
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(pageGot(openScript(id)));
    // The page's first request shows that it listens, and the waiting script is sent then.
    request("status");
    EXPECT_TRUE(pageGot(openScript(id)));
    // pageGot() searches all scripts so far, so they are cleared to see only what the second
    // request brings.
    web->scripts.clear();
    request("status");
    EXPECT_FALSE(pageGot(openScript(id))) << "told twice";

    controller->openRecording(id);
    EXPECT_TRUE(pageGot(openScript(id)));
    // Anything but a recording id only brings the window forward.
    web->scripts.clear();
    // The id becomes part of a script, so text that is not shaped like an id must be dropped
    // before it gets there. The window is still activated, which makes three activations for three
    // calls.
    controller->openRecording("'));alert(1);//");
    EXPECT_TRUE(web->scripts.empty());
    EXPECT_EQ(activations, 3);
}

TEST_F(DesktopNoticesTest, TheGlobalShortcutIsShownBoundOnRequestAndStartsAndStopsRecording) {
    launch();
    EXPECT_EQ(status()["globalShortcut"], (Json{{"state", "unbound"}, {"trigger", ""}}));

    const Reply bound = request("bind-shortcut");
    EXPECT_EQ(shortcut.binds, 1);
    ASSERT_TRUE(bound.value);
    // The request only starts the binding and is answered at once; become() below plays the
    // desktop's later decision.
    EXPECT_EQ((*bound.value)["globalShortcut"]["state"], "binding");
    // Cleared so that the change script and the state message found next can only come from
    // become().
    web->scripts.clear();
    messenger.messages.clear();
    shortcut.become({kShortcutBound, "Ctrl+Alt+R"});
    // The page and the toolbar hear of it like of any change.
    EXPECT_TRUE(pageGot(kChange));
    ASSERT_FALSE(messenger.named("state").empty());
    EXPECT_EQ(messenger.named("state").back().payload["status"]["globalShortcut"],
              (Json{{"state", "bound"}, {"trigger", "Ctrl+Alt+R"}}));

    // One shortcut does both: it starts when idle and stops when recording. settle() lets each
    // change finish before the next press.
    shortcut.press();
    settle();
    EXPECT_EQ(controller->state(), "recording");
    deliverAudio(1);
    shortcut.press();
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(status()["session"]["state"], "saved");

    // Without a shortcut to offer, the page is told so when it asks.
    shortcut.become({kShortcutUnavailable, ""});
    EXPECT_EQ(request("bind-shortcut").error, "This desktop offers no global shortcuts.");
    // With no shortcut service at all, the status leaves the member out instead of reporting
    // "unbound", while the request fails with the same text as for an unavailable one.
    launch(nullptr, false);
    EXPECT_FALSE(status().contains("globalShortcut"));
    EXPECT_EQ(request("bind-shortcut").error, "This desktop offers no global shortcuts.");
}

}  // namespace
}  // namespace karvona
