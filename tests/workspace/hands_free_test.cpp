// Recording hands-free: the stops a session makes by itself (the player
// stopped or paused, silence), and a stopped recording split into tracks and
// exported by itself, on the manual loop with its virtual clock.

#include "common/temp_files.h"
#include "library/recording_metadata.h"
#include "support/fake_desktop.h"
#include "support/fake_disk_space.h"
#include "support/fake_http_transport.h"
#include "support/fake_media_players.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// A member by its dotted path, null when it is not there.
Json at(const Json& value, const std::string& path) {
    // Walks down by pointer, so nothing is copied until the result is returned.
    const Json* node = &value;
    for (std::size_t from = 0; from <= path.size();) {
        // find() gives npos after the last dot; the minimum turns that into the end of the path.
        // For "finish.state" the keys are "finish" and "state", and the position then passes the
        // size and ends the loop.
        const auto dot = std::min(path.find('.', from), path.size());
        const std::string key = path.substr(from, dot - from);
        // Checked before the lookup because indexing a const object by a key it lacks is not
        // allowed. A stored null and an absent member look the same to the caller.
        if (!node->is_object() || !node->contains(key)) return nullptr;
        node = &(*node)[key];
        from = dot + 1;
    }
    return *node;
}

// The album matters beyond the tags: it names the folder the tracks are exported into, which is
// why "Tones" appears in the expected paths.
PlayerItem song(const std::string& title, const std::string& artist = "Artist", const std::string& album = "Tones") {
    PlayerItem item;
    item.title = title;
    item.artist = artist;
    item.album = album;
    return item;
}

// Fixture for recordings that end, split and export without the user. A test calls make() once its
// fakes are prepared, then record() and play() to build up a recording, and finish() to let the
// steps after the stop run. Time passes only through tick(), so waits of a minute cost nothing.
class HandsFreeTest : public ViewControllerTest {
protected:
    void SetUp() override {
        // HOME and the configuration folder point into the test's own directory before a
        // controller exists, so the Music folder and its settings resolve there and not in the
        // user's home.
        home.emplace("HOME", dir.path().string());
        config.emplace("XDG_CONFIG_HOME", (dir.path() / "config").string());
    }
    // Kept out of SetUp so that a test can change the fakes first, as the disk space test does.
    void make() {
        ViewControllerEnvironment env = environment();
        env.mediaPlayers = &players;
        env.notifier = &notifier;
        env.onlineLookup = &lookups;
        env.diskSpace = &disk;
        makeController(std::move(env));
    }
    // A recording whose browser's playback has joined the capture.
    std::string record() {
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "recording");
        // Until an application is attached the recording is only waiting for the browser; the
        // tests on silence depend on that difference.
        stream().attach(capture.content.applications.front());
        settle();
        return currentId();
    }
    // Audio arriving as it plays: the clock moves on with it.
    void play(double seconds, float amplitude = 0.25f) {
        // Audio and clock have to advance together. An amplitude of 0 still delivers audio, unlike
        // a bare tick(), which lets time pass with none.
        deliverAudio(seconds, amplitude);
        tick(seconds);
    }
    void splitAndExport(const std::string& format = "mp3") {
        ASSERT_TRUE(request("set-when-stopped", Json{{"action", "split-export"}, {"format", format}}).value);
    }
    // Reads the stored file rather than a reply, so the tests see what was really saved.
    Json document(const std::string& id) { return Json::parse(readWholeFile(libraryRoot() / (id + ".json"))); }
    Json status() { return *request("status").value; }
    // Lets every step of a finish run: the analysis, the updates, the export.
    void finish() {
        // One step's result can queue the next, so jobs and clock take turns. Ten rounds move the
        // clock on by one second.
        for (int i = 0; i < 10; ++i) {
            runBackgroundJobs();
            tick(0.1);
        }
    }
    std::vector<std::string> filesIn(const fs::path& folder) const {
        std::vector<std::string> names;
        // With the error code a folder that does not exist gives an empty list instead of
        // throwing, which tests of "nothing exported" rely on.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Three player items of three seconds, each after two seconds of silence.
    std::string recordThreeSongs() {
        // The songs lie at 2 to 5, 7 to 10 and 12 to 15 seconds, and the recording ends at 17.
        const std::string id = record();
        const char* titles[] = {"One", "Two", "Three"};
        for (int i = 0; i < 3; ++i) {
            play(2, 0);
            // The player appears once, with the first song; the later songs are changes of item on
            // that same player.
            if (i == 0)
                players.appear(song(titles[i]));
            else
                players.reportItem(song(titles[i]));
            settle();
            play(3);
        }
        play(2, 0);
        return id;
    }

    std::optional<ScopedEnvironment> home, config;
    FakeMediaPlayerWatcher players{loop};
    FakeNotifier notifier;
    FakeDiskSpace disk;
    FakeHttpTransport transport{loop};
    // Built from the loop and the transport above, so it must stay declared after the transport.
    OnlineLookupService lookups{loop, transport, dir.path() / "lookups"};
};

TEST_F(HandsFreeTest, APlayerPausedForTheSetTimeStopsTheRecordingWhichSaysWhy) {
    make();
    ASSERT_TRUE(request("set-stop-conditions", Json{{"player", {{"on", true}, {"seconds", 30}}}}).value);
    EXPECT_EQ(at(status(), "preferences.stopWhen.player"), (Json{{"on", true}, {"seconds", 30}}));
    const std::string id = record();

    // Paused before it ever played: the user has not pressed Play yet.
    MediaPlayerUpdate first;
    first.item = song("One");
    first.playback = PlaybackState::Paused;
    players.report(first);
    settle();
    // Well over the 30 seconds, yet without effect, since the countdown needs a player that has
    // played before.
    tick(40);
    EXPECT_EQ(controller->state(), "recording");

    players.reportPlayback(PlaybackState::Playing);
    settle();
    play(5);
    // A pause shorter than the set time does nothing.
    players.reportPlayback(PlaybackState::Paused);
    settle();
    tick(20);
    players.reportPlayback(PlaybackState::Playing);
    settle();
    play(2);
    players.reportPlayback(PlaybackState::Paused);
    settle();
    // The earlier 20 seconds must not count: added to these 29.5 they would already have passed
    // 30. The next second takes this pause to 30.5 and ends the recording.
    tick(29.5);
    EXPECT_EQ(controller->state(), "recording");
    tick(1);
    settle();
    EXPECT_EQ(controller->state(), "idle");

    // The reason is kept in the recording's note as well as in the notification, so it can still
    // be read later.
    EXPECT_EQ(document(id)["note"], "Saved. Stopped because the browser\u2019s player was paused for 30 seconds.");
    ASSERT_FALSE(notifier.sent.empty());
    EXPECT_EQ(notifier.sent.back().title, "Recording stopped");
    EXPECT_EQ(notifier.sent.back().body,
              "\u201cFirefox recording\u201d stopped because the browser\u2019s player was paused for 30 seconds. It "
              "was saved in your library.");
}

TEST_F(HandsFreeTest, SilenceAfterSoundStopsTheRecordingWhileWaitingForTheBrowserDoesNot) {
    make();
    ASSERT_TRUE(
        request("set-stop-conditions", Json{{"silence", {{"on", true}, {"seconds", 60}, {"thresholdDb", -50}}}}).value);
    const std::string id = record();
    // Nothing plays yet: a recording that waits is not silent.
    tick(90);
    // These 90 seconds exceed the limit of 60, but no application was attached to be silent.
    EXPECT_EQ(controller->state(), "recording");
    play(3);
    // Quieter than -50 dB (0.002 is -54 dB) counts as silence, a louder
    // moment in between starts it again.
    play(40, 0.002f);
    // An amplitude of 0.01 is -40 dB, above the limit of -50, so the count starts over. Without
    // that, the 40 seconds before and the 59 after would make 99 and stop the recording too early.
    play(1, 0.01f);
    play(59, 0.002f);
    EXPECT_EQ(controller->state(), "recording");
    // This brings the quiet stretch to 61 seconds, just past the limit.
    play(2, 0.002f);
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(document(id)["note"], "Saved. Stopped because it was silent (below \u221250 dB) for 60 seconds.");
}

TEST_F(HandsFreeTest, AStoppedRecordingIsAppliedAndExportedIntoTheMusicFolderWithoutADialog) {
    make();
    splitAndExport();
    const fs::path folder = dir.path() / "Music" / "Karvona" / "Tones";
    // A file of the first track's name is there already: both are kept.
    fs::create_directories(folder);
    writeTextFile(folder / "01 Artist - One.mp3", "mine");
    const std::string id = recordThreeSongs();
    // Remembered before the stop, so that only activations caused by the finish would show.
    const int raised = activations;
    request("stop");
    settle();
    // The finish is announced as soon as the recording stops, before its background work has run.
    EXPECT_EQ(at(status(), "finish.state"), "working");
    finish();

    const Json finished = status();
    EXPECT_EQ(at(finished, "finish.state"), "done") << finished["finish"];
    EXPECT_EQ(at(finished, "finish.id"), id);
    EXPECT_EQ(at(finished, "finish.folder"), folder.string());
    // Only the name that was taken gets a number; the other two keep theirs. The user's own file
    // is neither replaced nor the cause of a question.
    EXPECT_EQ(at(finished, "finish.files"),
              (Json{"01 Artist - One (2).mp3", "02 Artist - Two.mp3", "03 Artist - Three.mp3"}));
    // The numbered name sorts first because a space comes before a dot.
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"01 Artist - One (2).mp3", "01 Artist - One.mp3",
                                                         "02 Artist - Two.mp3", "03 Artist - Three.mp3"}));
    EXPECT_EQ(readWholeFile(folder / "01 Artist - One.mp3"), "mine");
    EXPECT_FALSE(folderDialog.pending) << "no dialog is asked";
    EXPECT_EQ(activations, raised) << "the window stays where it was";

    // The tracks are the recording's, as the review's Apply makes them.
    const Json doc = document(id);
    ASSERT_EQ(doc["settings"]["tracks"].size(), 3u) << doc.dump();
    // Names and tags are stored under a key made from the track's anchor, not its index, so the
    // key must be formed the same way to find them.
    const std::string second = formatTrackKey(doc["settings"]["tracks"][1]["anchor"].get<double>());
    EXPECT_EQ(doc["trackNames"][second], "Two");
    EXPECT_EQ(doc["trackTags"][second],
              (Json{{"title", "Two"}, {"artist", "Artist"}, {"album", "Tones"}, {"trackNumber", "2"}}));

    // The desktop is told what was written; its click opens the folder.
    ASSERT_FALSE(notifier.sent.empty());
    const DesktopNotification told = notifier.sent.back();
    EXPECT_EQ(told.title, "Tracks exported");
    EXPECT_EQ(told.body,
              "3 tracks exported to Music/Karvona/Tones: 01 Artist - One (2).mp3, 02 Artist - Two.mp3, "
              "03 Artist - Three.mp3.");
    EXPECT_TRUE(told.opensFolder);
    // The notification carries the recording's id, and the controller finds the export folder from
    // it.
    controller->openExportFolder(told.recordingId);
    EXPECT_EQ(desktop.openedURIs, std::vector<std::string>{fileURL(folder)});

    // One update applied them: the one its undo sends puts the document back.
    ASSERT_TRUE(finished["finish"].contains("undo"));
    // The finish hands out the session as it was before; sending it back in a plain update takes
    // away the tracks and their tags together.
    ASSERT_TRUE(request("update", Json{{"id", id}, {"session", finished["finish"]["undo"]}}).value);
    // The track list may be absent or empty after the undo; both mean that the recording is whole
    // again.
    EXPECT_TRUE(document(id)["settings"].value("tracks", Json::array()).empty());
    EXPECT_TRUE(document(id)["trackTags"].empty());
}

TEST_F(HandsFreeTest, ARecordingWithoutMarksOrSilencesStaysAsItIs) {
    make();
    splitAndExport();
    const std::string id = record();
    // Six seconds of unbroken sound with no player reporting leave nothing to split at.
    play(6);
    request("stop");
    settle();
    finish();
    EXPECT_EQ(at(status(), "finish.state"), "kept");
    // Not even an empty settings entry is written when there is nothing to apply.
    EXPECT_FALSE(document(id).contains("settings"));
    EXPECT_FALSE(fs::exists(dir.path() / "Music" / "Karvona"));
    ASSERT_FALSE(notifier.sent.empty());
    EXPECT_EQ(notifier.sent.back().body,
              "\u201cFirefox recording\u201d has no player marks and no silences to split it at, so it stays in your "
              "library as one recording.");
    EXPECT_FALSE(notifier.sent.back().opensFolder);
}

TEST_F(HandsFreeTest, ARecordingStoppedForWantOfDiskSpaceIsNotExported) {
    // Thirty seconds of 48000 frames at four bytes each, which makes 5760000 bytes.
    const std::uint64_t halfMinute = 30 * 48000 * 2 * 2;
    // Room for two minutes at first, far more than the 17 seconds recorded below, so the recording
    // does not stop before the test lowers it.
    disk.spaces[dir.path() / ".staging"] = {halfMinute * 4, 1};
    make();
    splitAndExport();
    recordThreeSongs();
    disk.spaces[dir.path() / ".staging"].availableBytes = halfMinute;
    // Half a second on the clock is enough for the lowered space to be noticed and the recording
    // stopped.
    tick(0.5);
    finish();
    EXPECT_EQ(controller->state(), "idle");
    // These three songs would have been split and exported after an ordinary stop; after this one
    // the finish does not even begin.
    EXPECT_FALSE(status().contains("finish"));
    EXPECT_FALSE(fs::exists(dir.path() / "Music" / "Karvona"));
}

TEST_F(HandsFreeTest, AFinishWaitsForTheNextRecordingAndBothAreExported) {
    make();
    splitAndExport("wav");
    const std::string first = recordThreeSongs();
    request("stop");
    settle();
    // The next recording starts before the first one's tracks are written.
    const std::string second = record();
    finish();
    // The first recording's finish stays pending while the second one records, however many rounds
    // are run.
    EXPECT_EQ(at(status(), "finish.state"), "working");
    EXPECT_TRUE(filesIn(dir.path() / "Music" / "Karvona" / "Tones").empty());
    // Another album gives the second recording a folder of its own, so the files of the two
    // exports can be told apart.
    players.appear(song("Four", "Artist", "More tones"));
    settle();
    play(3);
    play(2, 0);
    players.reportItem(song("Five", "Artist", "More tones"));
    settle();
    play(3);
    request("stop");
    settle();
    finish();
    EXPECT_EQ(filesIn(dir.path() / "Music" / "Karvona" / "Tones").size(), 3u);
    EXPECT_EQ(filesIn(dir.path() / "Music" / "Karvona" / "More tones"),
              (std::vector<std::string>{"01 Artist - Four.wav", "02 Artist - Five.wav"}));
    // With both finishes done, the status describes the later one.
    EXPECT_EQ(at(status(), "finish.id"), second);
    EXPECT_NE(first, second);
}

// Tracks the player did not name are looked up online with the user's yes;
// only a certain answer is written.
TEST_F(HandsFreeTest, UnnamedTracksTakeACertainOnlineAnswer) {
    make();
    splitAndExport("wav");
    ASSERT_TRUE(
        request("set-identification-settings", Json{{"consent", "allowed"}, {"clientKey", "k3yAbcdefWXYZ"}}).value);
    const std::string id = record();
    // No player reports anything here, so the silences alone divide the recording: the two seconds
    // in the middle separate two tracks of 31 seconds.
    play(1, 0);
    play(31);
    play(2, 0);
    play(31);
    play(1, 0);
    request("stop");
    settle();
    // The number of rounds before a request is sent is not fixed, so they repeat until it shows
    // up. The cap of 40 lets the assertion below fail instead of the test hanging.
    for (int i = 0; i < 40 && transport.requests.size() < 1; ++i) finish();
    ASSERT_EQ(transport.requests.size(), 1u);
    transport.answer(0, {200,
                         R"({"status":"ok","results":[{"id":"a","score":0.97,"recordings":[{"id":
        "9e2b5c1a-0000-4000-8000-000000000001","title":"Found Song","duration":31,"artists":[{"name":"Found Artist"}],
        "releasegroups":[{"title":"Found Album"}]}]}]})",
                         "", false, false});
    // The second track is looked up only after the first answer has come in, one request at a
    // time.
    for (int i = 0; i < 40 && transport.requests.size() < 2; ++i) finish();
    ASSERT_EQ(transport.requests.size(), 2u);
    // Two songs almost as likely: not certain, nothing written.
    transport.answer(1, {200,
                         R"({"status":"ok","results":[{"id":"b","score":0.91,"recordings":[
        {"id":"9e2b5c1a-0000-4000-8000-000000000002","title":"Maybe","duration":31,"artists":[{"name":"X"}]}]},
        {"id":"c","score":0.88,"recordings":[{"id":"9e2b5c1a-0000-4000-8000-000000000003","title":"Or This",
        "duration":31,"artists":[{"name":"Y"}]}]}]})",
                         "", false, false});
    finish();
    EXPECT_EQ(at(status(), "finish.state"), "done") << status()["finish"];
    const fs::path folder = dir.path() / "Music" / "Karvona" / "Firefox recording";
    // The uncertain track keeps a neutral name without an artist: scores of 0.91 and 0.88 are too
    // close to choose between, while the single 0.97 was accepted. The folder takes the
    // recording's name, not the album found for just one of the two tracks.
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"01 Found Artist - Found Song.wav", "02 - Track 2.wav"}));
    const Json doc = document(id);
    const std::string key = formatTrackKey(doc["settings"]["tracks"][0]["anchor"].get<double>());
    EXPECT_EQ(doc["trackTags"][key]["album"], "Found Album");
    // The accepted answer's recording id is stored beside the tags, under the same track key.
    EXPECT_EQ(doc["trackIdentifications"][key]["musicBrainzRecordingId"], "9e2b5c1a-0000-4000-8000-000000000001");
    EXPECT_NE(notifier.sent.back().body.find("1 track was named by the online lookup."), std::string::npos)
        << notifier.sent.back().body;
}

}  // namespace
}  // namespace karvona
