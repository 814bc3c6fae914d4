// The recorded browser's media player marks the recording while it runs:
// item changes and pauses at the moment of the audio they happened at,
// pictures stored beside the recording, everything kept in its document.

#include "common/base64.h"
#include "common/temp_files.h"
#include "support/fake_media_players.h"
#include "support/test_pictures.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

PlayerItem song(const std::string& title, const std::string& artist = "Artist", const std::string& art = "") {
    PlayerItem item;
    item.title = title;
    item.artist = artist;
    item.album = "Album";
    item.artURL = art;
    return item;
}

class MediaMarksTest : public ViewControllerTest {
protected:
    void SetUp() override {
        ViewControllerEnvironment env = environment();
        env.mediaPlayers = &players;
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        runBackgroundJobs();
    }

    // A recording whose browser's playback has joined the capture.
    std::string record(double latency = 0) {
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "recording");
        stream().latency = latency;
        stream().attach(capture.content.applications.front());
        settle();
        return currentId();
    }
    // Audio arriving as it plays: the clock moves on with it.
    void play(double seconds) {
        deliverAudio(seconds);
        tick(seconds);
    }
    Json document(const std::string& id) { return Json::parse(readWholeFile(libraryRoot() / (id + ".json"))); }
    Json saved(const std::string& id) {
        request("stop");
        settle();
        return document(id);
    }

    FakeMediaPlayerWatcher players{loop};
};

TEST_F(MediaMarksTest, ItemChangesAndPausesLandAtTheAudioTheyHappenedAtCorrectedForLatency) {
    const std::string id = record(0.04);
    ASSERT_EQ(players.followed.size(), 1u);
    EXPECT_EQ(players.followed[0].names.processBinary, "firefox-esr");

    players.appear(song("One"));  // playing when the recording began
    settle();
    play(2);
    players.reportItem(song("Two", "Other"));
    settle();
    // The picture arrives after the title; the same item gains it.
    players.reportItem(song("Two", "Other", "data:image/png;base64," + base64Encode(smallPNG())));
    settle();
    play(1);
    players.reportPlayback(PlaybackState::Paused);
    settle();
    play(0.5);
    players.reportPlayback(PlaybackState::Playing);
    players.reportItem(song("Three"));
    settle();

    // The start document has them already, for a recovery after a crash.
    EXPECT_EQ(document(id)["mediaMarks"].size(), 5u);
    EXPECT_FALSE(request("status").value->at("session").contains("mediaMarks"));

    const Json doc = saved(id);
    const Json& marks = doc["mediaMarks"];
    ASSERT_EQ(marks.size(), 5u) << marks;
    const std::string art = marks[1].value("art", "");
    EXPECT_EQ(marks[0],
              (Json{{"time", 0.0}, {"kind", "item"}, {"title", "One"}, {"artist", "Artist"}, {"album", "Album"}}));
    EXPECT_EQ(marks[1], (Json{{"time", 2.04},
                              {"kind", "item"},
                              {"title", "Two"},
                              {"artist", "Other"},
                              {"album", "Album"},
                              {"art", art}}));
    EXPECT_EQ(marks[2], (Json{{"time", 3.04}, {"kind", "paused"}}));
    EXPECT_EQ(marks[3], (Json{{"time", 3.54}, {"kind", "playing"}}));
    EXPECT_EQ(marks[4].value("time", 0.0), 3.54);
    EXPECT_EQ(marks[4].value("title", ""), "Three");
    EXPECT_EQ(doc["mediaPlayer"], "Chromium");
    EXPECT_EQ(readWholeFile(libraryRoot() / (id + ".art") / art), smallPNG());

    // Nothing is followed once the recording stopped.
    EXPECT_FALSE(players.following());
    players.reportItem(song("Four"));
    settle();
    EXPECT_EQ(document(id)["mediaMarks"].size(), 5u);
}

// Recording one tab, the other tabs are muted but their pages may still
// change what they play; only the recorded tab's session marks. A recording
// of the whole browser takes every session, as the player shows them.
TEST_F(MediaMarksTest, ARecordingOfOneTabKeepsToThatTabsMediaSession) {
    for (const bool oneTab : {true, false}) {
        SCOPED_TRACE(oneTab ? "one tab" : "the whole browser");
        if (oneTab)
            controller->startRecording({RecordedTab{"t-1", "Tab A"}, std::nullopt});
        else
            request("start");
        settle();
        stream().attach(capture.content.applications.front());
        settle();
        const std::string id = currentId();

        // Nothing shown yet, then the tab's item.
        players.appear(PlayerItem{}, "Chromium", "track:/org/mpris/MediaPlayer2/TrackList/NoTrack");
        settle();
        players.reportItem(song("One"), "track:a");
        settle();
        play(2);
        // A muted tab becomes the shown session, changes its item, pauses.
        players.reportItem(song("Muted"), "track:b");
        players.reportPlayback(PlaybackState::Paused);
        settle();
        play(2);
        // The recorded tab is shown again, its id first with the other's
        // names, then moves on.
        players.reportItem(song("Muted"), "track:a");
        players.reportItem(song("One"), "track:a");
        settle();
        play(2);
        players.reportItem(song("Two"), "track:a");
        settle();

        std::vector<std::string> kept;
        const Json doc = saved(id);
        for (const Json& mark : doc["mediaMarks"]) kept.push_back(mark.value("title", mark.value("kind", "")));
        const std::vector<std::string> expected =
            oneTab ? std::vector<std::string>{"One", "Two"}
                   : std::vector<std::string>{"One", "Muted", "paused", "One", "Two"};
        EXPECT_EQ(kept, expected);
    }
}

// Before the recorded tab plays, the player may show another tab's paused
// session (not muted, for it does not play): the tab's is the one that
// plays, and its item is marked where it was shown.
TEST_F(MediaMarksTest, ARecordingOfOneTabTakesTheSessionThatPlays) {
    controller->startRecording({RecordedTab{"t-1", "Tab A"}, std::nullopt});
    settle();
    stream().attach(capture.content.applications.front());
    settle();
    const std::string id = currentId();

    MediaPlayerUpdate first;
    first.item = song("Paused elsewhere");
    first.session = "track:x";
    first.playback = PlaybackState::Paused;
    first.playerName = "Chromium";
    players.report(first);
    settle();
    play(2);
    // The tab is shown, its id first with the other's names, and plays a
    // second later.
    players.reportItem(song("Paused elsewhere"), "track:a");
    players.reportItem(song("One"), "track:a");
    settle();
    play(1);
    players.reportPlayback(PlaybackState::Playing);
    settle();
    play(2);
    players.reportItem(song("Elsewhere again"), "track:x");
    players.reportItem(song("One"), "track:a");
    settle();
    play(2);
    players.reportItem(song("Two"), "track:a");
    settle();

    std::vector<std::pair<std::string, double>> kept;
    const Json doc = saved(id);
    for (const Json& mark : doc["mediaMarks"])
        if (mark.value("kind", "") == "item") kept.emplace_back(mark.value("title", ""), mark.value("time", -1.0));
    ASSERT_EQ(kept.size(), 2u) << doc["mediaMarks"];
    EXPECT_EQ(kept[0].first, "One");
    EXPECT_NEAR(kept[0].second, 2.0, 0.05);
    EXPECT_EQ(kept[1].first, "Two");
}

TEST_F(MediaMarksTest, OnlyRealChangesMarkAndPicturesComeFromLocalAddressesOnly) {
    const std::string id = record();
    const auto notAPicture = dir.path() / "notes.png";
    writeTextFile(notAPicture, "plain text");
    players.appear(song("One", "A", fileURL(notAPicture)));
    settle();
    play(1);
    // Repeats, a new length and an empty item change nothing.
    PlayerItem again = song("One", "A");
    again.lengthSeconds = 180;
    players.reportItem(again);
    players.reportItem(PlayerItem{});
    players.reportPlayback(PlaybackState::Playing);
    settle();
    play(1);
    // A network picture is named, never fetched.
    players.reportItem(song("Two", "A", "https://images.example/cover.jpg"));
    settle();

    const Json marks = saved(id)["mediaMarks"];
    ASSERT_EQ(marks.size(), 2u) << marks;
    EXPECT_FALSE(marks[0].contains("art"));
    EXPECT_EQ(marks[0]["length"], 180);
    EXPECT_EQ(marks[1]["artUrl"], "https://images.example/cover.jpg");
    EXPECT_FALSE(marks[1].contains("art"));
    EXPECT_FALSE(fs::exists(libraryRoot() / (id + ".art")));
}

TEST_F(MediaMarksTest, AnItemFilledInOverSeveralReportsIsOneMark) {
    const std::string id = record();
    // As Chromium does: the title first, then the artist, then the album.
    players.appear(song("One", "", ""));
    tick(0.2);
    players.reportItem(song("One", "First", ""));
    tick(0.2);
    play(3);
    players.reportItem(song("Two", "First"));  // the artist not changed yet
    tick(0.3);
    players.reportItem(song("Two", "Second"));
    tick(2);
    // Long after the item began, a change is a new item.
    players.reportItem(song("Two", "Third"));
    settle();

    const Json marks = saved(id)["mediaMarks"];
    ASSERT_EQ(marks.size(), 3u) << marks;
    EXPECT_EQ(marks[0]["artist"], "First");
    EXPECT_EQ(marks[1]["artist"], "Second");
    EXPECT_EQ(marks[1]["time"], 3.0);
    EXPECT_EQ(marks[2]["artist"], "Third");
}

TEST_F(MediaMarksTest, EachItemKeepsTheLastPictureThePlayerPublishedWhileItWasCurrent) {
    const std::string id = record();
    // Chromium's pictures: a file per picture; a new title first comes with
    // the file of the track before, its own file 5 ms later.
    const std::vector<std::string> pictures = {smallPNG(), jpegHeader(), jpegHeader() + std::string(8, '\0')};
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto file = dir.path() / ("chromium-art-" + std::to_string(i));
        writeTextFile(file, pictures[i]);
        urls.push_back(fileURL(file));
    }
    players.appear(song("One", "A", urls[0]));
    settle();
    for (std::size_t next = 1; next < urls.size(); ++next) {
        play(3);
        players.reportItem(song(next == 1 ? "Two" : "Three", "A", urls[next - 1]));
        tick(0.005);
        players.reportItem(song(next == 1 ? "Two" : "Three", "A", urls[next]));
        settle();
    }
    // A picture that comes long after, while the item still plays, is its picture too.
    play(3);
    players.reportItem(song("Three", "A", urls[0]));
    settle();

    const Json marks = saved(id)["mediaMarks"];
    ASSERT_EQ(marks.size(), 3u) << marks;
    const auto picture = [&](const Json& mark) {
        return readWholeFile(libraryRoot() / (id + ".art") / mark.value("art", "none"));
    };
    EXPECT_EQ(picture(marks[0]), pictures[0]);
    EXPECT_EQ(picture(marks[1]), pictures[1]);
    EXPECT_EQ(picture(marks[2]), pictures[0]);
    EXPECT_NE(marks[0]["art"], marks[1]["art"]);
}

TEST_F(MediaMarksTest, ARecordingWithoutAPlayerKeepsTheSavedDocumentAsItWas) {
    request("start");
    settle();
    const std::string id = currentId();
    play(1);
    const Json doc = saved(id);
    EXPECT_EQ(doc.size(), 11u) << doc;
    EXPECT_FALSE(doc.contains("mediaMarks"));
}

TEST_F(MediaMarksTest, DeletingTheRecordingMovesItsPicturesToTheTrashToo) {
    const std::string id = record();
    players.appear(song("One", "A", "data:image/png;base64," + base64Encode(smallPNG())));
    settle();
    play(1);
    saved(id);
    ASSERT_TRUE(fs::is_directory(libraryRoot() / (id + ".art")));
    EXPECT_EQ(request("delete", Json{{"id", id}}).value, (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(libraryRoot() / (id + ".art")));
    EXPECT_TRUE(fs::is_directory(dir.path() / "Trash" / "files" / (id + ".art")));
}

TEST(PictureFromURL, ABrowsersPictureComesFromALocalFileOrADataAddressOnly) {
    TempDir dir;
    writeTextFile(dir / "cover", smallPNG());
    ::symlink((dir / "cover").c_str(), (dir / "link").c_str());
    const struct Case {
        std::string url;
        bool picture;
    } cases[] = {
        {fileURL(dir / "cover"), true},
        {"data:image/png;base64," + base64Encode(smallPNG()), true},
        {"data:;base64," + base64Encode(jpegHeader()), true},
        {"data:image/png," + smallPNG(), false},
        {"data:image/png;base64,!!!", false},
        {fileURL(dir / "link"), false},
        {fileURL(dir / "missing"), false},
        {fileURL(dir.path()), false},
        {"https://images.example/cover.png", false},
        {"file://otherhost/tmp/cover.png", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pictureFromURL(c.url).has_value(), c.picture) << c.url.substr(0, 60);
}

}  // namespace
}  // namespace karvona
