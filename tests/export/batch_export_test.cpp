// Every track of a recording exported into one folder at once: file names
// from the pattern, several tracks in parallel, a cancel that keeps finished
// files and leaves no partial one, and the user's choice for files that are
// already there.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "common/writer_records.h"
#include "common/fault_points.h"
#include "export/batch_export.h"
#include "export_test_support.h"

namespace karvona::export_tests {
namespace {

TEST(BatchFileName, FollowsThePatternAndStaysSafe) {
    const Json tags{{"title", "One"}, {"artist", "Artist"}, {"album", "Album"}};
    // Numbers are padded to two digits, or to three when the count needs them: 5 of 120 gives 005.
    // A track's own "7/12" wins over its position and gives 07. Refused characters become
    // underscores, including a slash in the pattern itself, so the result stays one path
    // component. Underscores left at either end are dropped, which is why "<mood> <title>" gives
    // "mood_ One" and the final "c*" gives "c".
    const struct Case {
        const char* what;
        std::string pattern;
        int number;
        int count;
        Json tags;
        std::string name;
    } cases[] = {
        {"the default pattern", kDefaultFileNamePattern, 1, 3, tags, "01 Artist - One"},
        {"no artist: the separator is not doubled", kDefaultFileNamePattern, 2, 3, {{"title", "Two"}}, "02 - Two"},
        {"no title or artist", "<artist> - <title>", 4, 9, Json::object(), "Track 04"},
        {"the track's own number", kDefaultFileNamePattern, 1, 3, {{"title", "X"}, {"trackNumber", "7/12"}}, "07 - X"},
        {"three digits for a hundred tracks", "<track number>. <title>", 5, 120, {{"title", "Five"}}, "005. Five"},
        {"characters file systems refuse",
         "<artist> - <title>",
         1,
         1,
         {{"artist", "AC/DC"}, {"title", "Who? \"Me\" <live> | a:b \\ c*"}},
         "AC_DC - Who_ _Me_ _live_ _ a_b _ c"},
        {"no hidden files, no trailing dots", "<title>", 1, 1, {{"title", "...secret. "}}, "secret"},
        {"other fields",
         "<album artist>/<album> (<year>) <genre>",
         1,
         1,
         {{"albumArtist", "Various"}, {"album", "Hits"}, {"year", "1999"}, {"genre", "Pop"}},
         "Various_Hits (1999) Pop"},
        {"an unknown placeholder stays text", "<mood> <title>", 1, 1, tags, "mood_ One"},
    };
    for (const Case& c : cases) EXPECT_EQ(batchFileName(c.pattern, c.number, c.count, c.tags), c.name) << c.what;

    // Cut to a length every file system takes, never inside a character.
    std::string title;
    // Each letter takes two bytes in UTF-8, so the title is 300 bytes long. An odd length after
    // the cut would mean half a letter at the end.
    for (int i = 0; i < 150; ++i) title += "ä";
    const std::string name = batchFileName("<title>", 1, 1, {{"title", title}});
    EXPECT_LE(name.size(), 200u);
    EXPECT_EQ(name.size() % 2, 0u);
}

TEST(BatchJobs, OnePerCoreAtMostEight) {
    // The library may report 0 when it cannot tell the number of cores, hence the floor of one.
    // With 16 cores the expected count is 8, with 4 it is 4.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(batchJobs(100), std::min(8u, cores));
    EXPECT_EQ(batchJobs(1), 1u);
    // Even an empty batch gets one job, so the count can be passed on without a check for zero.
    EXPECT_EQ(batchJobs(0), 1u);
}

// Gives each test a recording of three seconds, an empty target folder and a way to build a batch
// over them. Tests steer a running batch through the control that batch() stores here.
class BatchExportTest : public ExportTest {
protected:
    // 48000 * 3 frames at 48000 a second make three seconds, just enough for the three tracks of
    // one second below.
    BatchExportTest() : id(addRecording(musicLike(2, 48000 * 3), 48000, {{"title", "Session"}})) {
        std::filesystem::create_directories(folder);
    }

    // Back-to-back tracks of one second: i = 1 gives start 1, end 2, "Part 2" and "02 Part.mp3".
    std::vector<BatchTrack> threeTracks() const {
        std::vector<BatchTrack> tracks;
        for (int i = 0; i < 3; ++i)
            tracks.push_back(
                {Json{{"start", i}, {"end", i + 1}, {"anchor", i}, {"name", "Part " + std::to_string(i + 1)}},
                 "0" + std::to_string(i + 1) + " Part.mp3"});
        return tracks;
    }
    std::unique_ptr<BatchExport> batch(std::vector<BatchTrack> tracks,
                                       CollisionChoice choice = CollisionChoice::KeepBoth) {
        // A new control for each batch, so an earlier cancel does not carry over. The member then
        // refers to the latest batch only.
        control = std::make_shared<ExportCancellation>();
        // The deleter does nothing because the fixture keeps ownership of the library. A batch
        // must therefore not outlive the fixture.
        std::shared_ptr<const RecordingLibrary> shared(library.get(), [](const RecordingLibrary*) {});
        return std::make_unique<BatchExport>(shared, id, AudioExportFormat::mp3(128000), folder, std::move(tracks),
                                             choice, control);
    }
    // Directory order is unspecified, so the names are sorted before they are compared. Hidden
    // files are listed too, which is how a leftover partial file shows up.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Whether the file is an MP3 that decodes from start to end.
    static bool decodes(const std::filesystem::path& file) {
        // The null output makes ffmpeg decode the whole file without writing anything, and -xerror
        // turns a decoding error into a failing exit status.
        return runProgram(
                   {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"})
                   .status == 0;
    }

    std::string id;
    std::filesystem::path folder = dir / "Music";
    std::shared_ptr<ExportCancellation> control;
};

TEST_F(BatchExportTest, ExportsEveryTrackAtOnceAndSumsUp) {
    auto run = batch(threeTracks());
    run->run(3);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"01 Part.mp3", "02 Part.mp3", "03 Part.mp3"}));
    for (const auto& name : folderEntries()) EXPECT_TRUE(decodes(folder / name)) << name;
    EXPECT_DOUBLE_EQ(control->fraction(), 1.0);
    const Json summary = run->summary();
    EXPECT_EQ(summary["exported"], 3);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["cancelled"], false);
    EXPECT_EQ(summary["folder"], folder.string());
    // The whole object is compared, so a finished track must carry no further members, such as an
    // error.
    EXPECT_EQ(summary["tracks"][1], (Json{{"name", "Part 2"}, {"file", "02 Part.mp3"}, {"state", "done"}}));
    const Json progress = run->progress();
    for (const Json& track : progress["tracks"]) EXPECT_EQ(track["fraction"], 1.0);
}

TEST_F(BatchExportTest, ACancelMidwayKeepsFinishedFilesAndLeavesNoPartialOne) {
    auto run = batch(threeTracks());
    // One at a time; the cancel comes while the second file is being encoded.
    run->onTrackChange = [this](std::size_t index, BatchExport::State state, double fraction) {
        // Waiting for a fraction above 0.3 makes sure that encoding is under way. With one job the
        // first track is complete by then and the third has not begun, which gives the test its
        // three distinct situations.
        if (index == 1 && state == BatchExport::State::Exporting && fraction > 0.3) control->cancel();
    };
    run->run(1);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"01 Part.mp3"});
    EXPECT_TRUE(decodes(folder / "01 Part.mp3"));
    const Json summary = run->summary();
    EXPECT_EQ(summary["cancelled"], true);
    EXPECT_EQ(summary["exported"], 1);
    EXPECT_EQ(summary["tracks"][1]["state"], "cancelled");
    // The third track never started, yet it is reported as cancelled rather than left in a waiting
    // state.
    EXPECT_EQ(summary["tracks"][2]["state"], "cancelled");
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{}) << "the encoder's own files are gone too";
}

TEST_F(BatchExportTest, FilesAlreadyThereFollowTheUsersChoice) {
    const struct Case {
        CollisionChoice choice;
        std::vector<std::string> entries;
        const char* state;
        bool oldKept;
    } cases[] = {
        {CollisionChoice::Replace, {"01 Part.mp3"}, "done", false},
        {CollisionChoice::KeepBoth, {"01 Part (2).mp3", "01 Part.mp3"}, "done", true},
        {CollisionChoice::Skip, {"01 Part.mp3"}, "skipped", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.choice));
        // Each choice starts from a folder that holds only the older file, so the entries depend
        // on that choice alone.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        testing::writeTextFile(folder / "01 Part.mp3", "an older file");
        auto tracks = threeTracks();
        tracks.resize(1);
        auto run = batch(tracks, c.choice);
        run->run(1);
        EXPECT_EQ(folderEntries(), c.entries);
        // The older file's text serves as a marker: finding it unchanged tells a kept file from a
        // replaced one of the same name.
        EXPECT_EQ(readBytes(folder / "01 Part.mp3") == "an older file", c.oldKept);
        EXPECT_EQ(run->summary()["tracks"][0]["state"], c.state);
        if (c.choice == CollisionChoice::KeepBoth) {
            // The summary gives the name really written, not the one asked for.
            EXPECT_EQ(run->summary()["tracks"][0]["file"], "01 Part (2).mp3");
        }
    }
}

TEST_F(BatchExportTest, AFailedTrackIsReportedAndTheOthersGoOn) {
    auto tracks = threeTracks();
    tracks[1].track["start"] = 9;  // beyond the recording
    auto run = batch(tracks);
    run->run(2);
    // The second track leaves no file behind, and its number is not handed to the third.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"01 Part.mp3", "03 Part.mp3"}));
    const Json summary = run->summary();
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["tracks"][1]["state"], "failed");
    EXPECT_EQ(summary["tracks"][1]["error"], "Invalid track range.");
}

// Long tracks go to the pool in pieces: the files are those one job writes
// track by track, a cancel among the pieces leaves no part of a file, and
// hidden files whose writers are gone go at once.
TEST_F(BatchExportTest, TracksInPiecesGiveTheFilesOfOneJob) {
    // Replaces the fixture's recording with one of 40 seconds, and batch() picks up the new id.
    // The two tracks below split it into 25 and 15 seconds.
    id = addRecording(musicLike(2, 48000 * 40), 48000, {{"title", "Long"}});
    auto twoTracks = [] {
        return std::vector<BatchTrack>{{Json{{"start", 0}, {"end", 25}, {"name", "A"}}, "01 A.mp3"},
                                       {Json{{"start", 25}, {"end", 40}, {"name", "B"}}, "02 B.mp3"}};
    };
    // The run with one job supplies the reference. Its bytes are read before the folder is emptied
    // for the run with four.
    batch(twoTracks())->run(1);
    const std::string a = readBytes(folder / "01 A.mp3"), b = readBytes(folder / "02 B.mp3");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    // Three hidden files that differ in one respect each: this one has no record, the next has a
    // record that is held, and the third carries no identifier in its name. Only the first may be
    // removed. All three are new, so age cannot be what decides.
    const auto stale = folder / ".karvona-0F2E8D5C-3B1A-4C6D-9E7F-8A9B0C1D2E3F.mp3.part";
    const auto fresh = folder / ".karvona-1F2E8D5C-3B1A-4C6D-9E7F-8A9B0C1D2E3F.mp3.part";
    testing::writeTextFile(stale, "killed export, just now");
    // Another export, still running, holds its record.
    WriterRecord running;
    // Held before the file is written, so the file does not exist without its record, and kept
    // until the end of the test.
    running.hold(library->writerRecords(), "1F2E8D5C-3B1A-4C6D-9E7F-8A9B0C1D2E3F", fresh);
    testing::writeTextFile(fresh, "another export running now");
    testing::writeTextFile(folder / ".karvona-notes.part", "not ours");

    auto run = batch(twoTracks());
    run->run(4);
    // Compared byte for byte: where the pieces were cut and joined must leave no trace in the
    // file.
    EXPECT_EQ(readBytes(folder / "01 A.mp3"), a);
    EXPECT_EQ(readBytes(folder / "02 B.mp3"), b);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{".karvona-1F2E8D5C-3B1A-4C6D-9E7F-8A9B0C1D2E3F.mp3.part",
                                                         ".karvona-notes.part", "01 A.mp3", "02 B.mp3"}));
    const Json progress = run->progress();
    for (const Json& track : progress["tracks"]) EXPECT_EQ(track["fraction"], 1.0);

    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto cancelled = batch(twoTracks());
    cancelled->onTrackChange = [this](std::size_t index, BatchExport::State state, double fraction) {
        // Cancels early in the first track, while the four jobs share out pieces of both. The
        // empty folder expected below means that neither file was put in place.
        if (index == 0 && state == BatchExport::State::Exporting && fraction > 0.2) control->cancel();
    };
    cancelled->run(4);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
    EXPECT_EQ(cancelled->summary()["tracks"][0]["state"], "cancelled");
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{}) << "no piece is left";
}

// Killed while a finished track waits under its hidden name, an export
// leaves that file and its record; the next launch or the next export into
// the folder removes them at once, and never a file another running export
// still writes.
TEST_F(BatchExportTest, WhatAKilledExportLeftGoesAtTheNextLaunchOrExport) {
    const std::string otherWriter = "2F2E8D5C-3B1A-4C6D-9E7F-8A9B0C1D2E3F";
    const auto othersPart = folder / (".karvona-" + otherWriter + ".flac.part");
    WriterRecord other;
    // The test process itself plays the second, living instance by holding this record throughout.
    other.hold(library->writerRecords(), otherWriter, othersPart);
    testing::writeTextFile(othersPart, "being written by another instance");
    // Runs a helper program that dies while exporting into the folder. Two hidden files must then
    // be there, the living writer's and the dead one's; without that check the cleanup below could
    // pass with nothing to clean.
    auto killedExport = [&] {
        const auto child = runProgram({std::string(KARVONA_TEST_HELPER_DIR) + "/batch_export_child",
                                       library->root().string(), id, folder.string()});
        // SIGKILL cannot be caught, so no destructor or handler in the helper had a chance to tidy
        // up.
        ASSERT_EQ(child.signal, SIGKILL) << child.output;
        const auto entries = folderEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(isBatchPartName(entries[0]) && isBatchPartName(entries[1])) << entries[0] << " " << entries[1];
    };
    const std::vector<std::string> othersOnly{othersPart.filename().string()};

    killedExport();
    // The call is given no folder, although the leftover lies in one the user chose outside the
    // library's own temporary files.
    library->removeStaleTemporaryFiles();
    EXPECT_EQ(folderEntries(), othersOnly);

    killedExport();
    std::vector<BatchTrack> tracks{{Json{{"start", 0}, {"end", 1}, {"name", "A"}}, "01 A.mp3"}};
    // The second way to clean up: starting another export into the same folder, with no launch in
    // between.
    batch(tracks)->run(1);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{othersOnly[0], "01 A.mp3"}));
    // The dead run's record went with its file; the living one's stays.
    library->removeStaleTemporaryFiles();
    std::vector<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(library->writerRecords()))
        records.push_back(entry.path().filename());
    // A record is named after its writer's identifier, so the one name left shows whose record
    // survived.
    EXPECT_EQ(records, std::vector<std::string>{otherWriter + ".lock"});
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{othersOnly[0], "01 A.mp3"}));
}

// Killed while its staged track is copied into the folder: the staging files
// in the temporary folder (a FLAC writer's, an MP3's pieces and the joined
// file) go at the next launch, not a day later.
TEST_F(BatchExportTest, WhatAKilledExportStagedGoesAtTheNextLaunch) {
    for (const std::string format : {"flac", "mp3"}) {
        SCOPED_TRACE(format);
        // The extra arguments choose the point at which the helper is killed and the format it
        // writes, because the two formats stage different files.
        const auto child = runProgram({std::string(KARVONA_TEST_HELPER_DIR) + "/batch_export_child",
                                       library->root().string(), id, folder.string(), kFaultBeforeReplace, format});
        ASSERT_EQ(child.signal, SIGKILL) << child.output;
        const auto staged = temporaryEntries();
        // Something must have been staged, or the empty list expected after the cleanup would
        // prove nothing.
        ASSERT_FALSE(staged.empty());
        for (const auto& name : staged) EXPECT_EQ(name.rfind("karvona-", 0), 0u) << name;
        library->removeStaleTemporaryFiles();
        EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
        // No living writer holds a record in this test, so the directory must end up empty, unlike
        // in the test before.
        EXPECT_TRUE(std::filesystem::is_empty(library->writerRecords()));
    }
}

}  // namespace
}  // namespace karvona::export_tests
