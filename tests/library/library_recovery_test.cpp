#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>

#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/library_fixture.h"
#include "library/trash_inspection.h"
#include "support/scoped_environment.h"
#include "support/working_audio.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::kIdA;
using testing::kIdB;
using testing::LibraryTest;
using testing::writeWorkingAudio;

constexpr const char* kRecoveredNote = "Recovered after Karvona stopped unexpectedly.";

Json startDocument(const std::string& id, const std::string& title, double created) {
    return {{"id", id},
            {"title", title},
            {"created", created},
            {"state", "recording"},
            {"duration", 0},
            {"sampleRate", 48000},
            {"channels", 2},
            {"envelope", Json::array()},
            {"settings", {{"x", 1}}}};
}

void makeOld(const fs::path& path, double ageSeconds) {
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(ageSeconds);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class RecoveryTest : public LibraryTest {
protected:
    RecoveryTest() { fs::create_directories(tmp); }

    fs::path staging() const { return library->stagingFolder(); }
    fs::path working(const std::string& id) const { return staging() / ("karvona-" + id + ".caf"); }
    void putDocument(const Json& document) const {
        put(stringMember(document, "id").value() + ".json", document.dump());
    }
    Json stored(const std::string& id) const { return Json::parse(readWholeFile(file(id + ".json"))); }

    // A whole launch's recovery: claim, list, read, apply.
    RecoveryOutcome recover(RecordingLibrary& on, const std::string& busyId = "") {
        EXPECT_TRUE(on.claimStagingFolder());
        const AbandonedWork work = on.inspectAbandonedWork(on.leftWorkingFiles());
        RecoveryOutcome outcome = on.recoverAbandonedWork(work, busyId);
        on.endRecoveryClaim();
        return outcome;
    }

    fs::path tmp = dir / "tmp";
    testing::ScopedEnvironment tmpVariable{"TMPDIR", tmp.string()};
};

TEST_F(RecoveryTest, TheStagingFolderIsPrivateAndBesideTheLibrary) {
    EXPECT_EQ(staging(), dir / "Karvona" / ".staging");
    struct stat st {};
    ASSERT_EQ(::stat(staging().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The capture's writer stages there under the recording's own id.
    auto writer = PCMFileWriter::create(library->captureAudioURL(kIdA), AudioExportFormat::wav(), staging());
    EXPECT_EQ(writer->staging(), working(kIdA));
}

TEST_F(RecoveryTest, AWorkingFileLeftBehindBecomesTheSavedRecordingItsStartDocumentBegan) {
    Json start = startDocument(kIdA, "Radio night", 1234.5);
    // What the browser's player reported while it recorded.
    const Json marks = {{{"time", 0.0}, {"kind", "item"}, {"title", "Opener"}}};
    start["mediaMarks"] = marks;
    start["mediaPlayer"] = "Chromium";
    putDocument(start);
    writeWorkingAudio(working(kIdA), 2.5);

    const RecoveryOutcome outcome = recover(*library);
    EXPECT_EQ(outcome.recovered, 1);
    EXPECT_EQ(RecordingLibrary::recoveryMessage(outcome), "Recovered 1 recording after Karvona stopped unexpectedly.");
    EXPECT_FALSE(fs::exists(working(kIdA)));
    EXPECT_TRUE(fs::exists(file(std::string(kIdA) + ".caf")));

    const Json document = stored(kIdA);
    EXPECT_EQ(document["state"], "saved");
    EXPECT_EQ(document["title"], "Radio night");
    EXPECT_EQ(document["created"], 1234.5);
    EXPECT_EQ(document["frames"], 120000);
    EXPECT_EQ(document["duration"], 2.5);
    EXPECT_EQ(document["envelope"].size(), 125u);
    EXPECT_NEAR(document["envelope"][60].get<double>(), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_EQ(document["note"], kRecoveredNote);
    // The saved document replaces the start document, as a finished one does,
    // keeping the player's marks.
    EXPECT_FALSE(document.contains("settings"));
    EXPECT_EQ(document["mediaMarks"], marks);
    EXPECT_EQ(document["mediaPlayer"], "Chromium");
    ASSERT_EQ(library->listRecordings().size(), 1u);

    // A second launch finds nothing more to do.
    const std::string before = readWholeFile(file(std::string(kIdA) + ".json"));
    const RecoveryOutcome again = recover(*library);
    EXPECT_EQ(again.recovered, 0);
    EXPECT_EQ(RecordingLibrary::recoveryMessage(again), "");
    EXPECT_EQ(readWholeFile(file(std::string(kIdA) + ".json")), before);
}

TEST_F(RecoveryTest, EachKindOfLeftoverIsSavedTrashedOrLeftAndNamed) {
    // Working audio without its start document.
    const std::string lone = newUUID();
    writeWorkingAudio(working(lone), 1);
    // Working audio that is not audio.
    const std::string broken = newUUID();
    put(std::string(kIdB) + ".json", "{}");  // a bystander
    testing::writeTextFile(working(broken), "not audio at all");
    // A working file that never got a frame, with its start document.
    const std::string empty = newUUID();
    putDocument(startDocument(empty, "Empty", 1));
    writeWorkingAudio(working(empty), 0);
    // A start document whose audio never arrived.
    const std::string never = newUUID();
    putDocument(startDocument(never, "Never", 2));
    // Audio finished into the library, its saved document never written.
    const std::string unfinished = newUUID();
    putDocument(startDocument(unfinished, "Unfinished", 3));
    writeWorkingAudio(file(unfinished + ".caf"), 0.5, 0);
    // Working audio from before the staging folder, in the temporary directory.
    const std::string older = newUUID();
    writeWorkingAudio(tmp / ("karvona-" + older + ".caf"), 0.4);
    // The recording this run is making right now.
    const std::string busy = newUUID();
    putDocument(startDocument(busy, "Busy", 4));
    // Working audio named like a finished recording of the library.
    putDocument({{"id", kIdA}, {"state", "saved"}, {"title", "Finished"}});
    writeWorkingAudio(file(std::string(kIdA) + ".caf"), 0.2);
    writeWorkingAudio(working(kIdA), 0.3);

    const RecoveryOutcome outcome = recover(*library, busy);
    EXPECT_EQ(outcome.recovered, 4);
    const std::string message = RecordingLibrary::recoveryMessage(outcome);
    EXPECT_TRUE(
        message.starts_with("Recovered 4 recordings after Karvona stopped unexpectedly. Could not recover \u201C" +
                            working(broken).string() + "\u201D"))
        << message;
    EXPECT_TRUE(message.ends_with("; it was left where it is.")) << message;

    EXPECT_EQ(stored(lone)["title"], "Your browser recording");
    EXPECT_EQ(stored(lone)["note"], kRecoveredNote);
    // Without a start document, the recording began a second before the file's last change.
    EXPECT_NEAR(stored(lone)["created"].get<double>() / 1000, static_cast<double>(std::time(nullptr)) - 1, 5);
    EXPECT_EQ(stored(unfinished)["state"], "saved");
    EXPECT_EQ(stored(unfinished)["title"], "Unfinished");
    EXPECT_EQ(stored(unfinished)["note"],
              std::string(kRecoveredNote) + " This recording appears silent. Check your browser playback.");
    EXPECT_EQ(stored(older)["frames"], 19200);
    EXPECT_EQ(stored(kIdA)["title"], "Finished");
    EXPECT_EQ(library->listRecordings().size(), 5u);  // lone, unfinished, older, A and A's stray twin

    // Unreadable audio stays; empty leftovers go to the Trash, never away.
    EXPECT_EQ(entries(staging()),
              (std::vector<std::string>{"alive.lock", working(broken).filename().string(), "recovery.lock"}));
    EXPECT_EQ(testing::trashedFrom(trashDir, "karvona-" + empty + ".caf"), working(empty));
    EXPECT_EQ(testing::trashedFrom(trashDir, empty + ".json"), file(empty + ".json"));
    EXPECT_EQ(testing::trashedFrom(trashDir, never + ".json"), file(never + ".json"));
    EXPECT_EQ(stored(busy)["state"], "recording");
    EXPECT_EQ(readWholeFile(file(std::string(kIdB) + ".json")), "{}");
}

TEST_F(RecoveryTest, OnlyARunWithoutAnotherAliveMayRecover) {
    LibraryEnvironment env{library->root(), trash, mover, [] { return 0.0; }};
    const fs::path left = working(kIdA);
    writeWorkingAudio(left, 0.2);
    ASSERT_TRUE(library->claimStagingFolder());
    {
        // Launched while the first run recovers, and while it merely lives.
        RecordingLibrary second(env);
        EXPECT_FALSE(second.claimStagingFolder());
        library->endRecoveryClaim();
        RecordingLibrary third(env);
        EXPECT_FALSE(third.claimStagingFolder());
        library.reset();
        // The second run still lives, so its working files are not the taking.
        RecordingLibrary fourth(env);
        EXPECT_FALSE(fourth.claimStagingFolder());
    }
    RecordingLibrary last(env);
    EXPECT_TRUE(last.claimStagingFolder());
    const auto found = last.leftWorkingFiles();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].string(), left.string());
}

TEST_F(RecoveryTest, TemporaryFilesOfRunsThatEndedADayAgoAreRemoved) {
    const double day = 24 * 60 * 60;
    const std::string uuid = newUUID();
    struct Case {
        fs::path path;
        double age;
        bool stays;
    } cases[] = {
        {tmp / ("karvona-" + uuid + ".wav"), 2 * day, false},
        {tmp / ("karvona-performance-native-" + uuid + ".mp3"), 2 * day, false},
        {tmp / ("preview-" + uuid + ".m4a"), 2 * day, false},
        {tmp / ("karvona-" + uuid + ".m4a"), day / 2, true},  // may belong to a run in progress
        {tmp / "other.txt", 2 * day, true},
        {file("." + std::string(kIdA) + ".json." + uuid + ".tmp"), 2 * day, false},
        {file("." + std::string(kIdB) + ".json." + uuid + ".tmp"), day / 2, true},
        {file(".hidden"), 2 * day, true},
    };
    for (const auto& c : cases) {
        testing::writeTextFile(c.path, "x");
        makeOld(c.path, c.age);
    }
    library->removeStaleTemporaryFiles();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
}

}  // namespace
}  // namespace karvona
