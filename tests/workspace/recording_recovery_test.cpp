/*
 * Checks that the recorder keeps what it can when a recording is cut short by a crash, an
 * unreadable document or a full disk. The tests lay out files in the library and staging folders
 * or drive a live session with deliverAudio() and tick(), then read the outcome through requests
 * to the controller and from the files on disk. Background work is queued by the fixture until
 * runBackgroundJobs(), so a controller built by hand has recovered nothing before that call. The
 * last test replaces the faked free space with a small mounted tmpfs.
 */
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "common/temp_files.h"
#include "common/uuid.h"
#include "support/fake_disk_space.h"
#include "support/working_audio.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

constexpr const char* kRecovered = "Recovered 1 recording after Karvona stopped unexpectedly.";
constexpr const char* kDiskFullSaved =
    "The recording stopped because the disk is almost full. It was saved in your library.";

class RecordingRecoveryTest : public ViewControllerTest {
protected:
    // Working audio lies here, named by the recording's id, until it is saved. The same path is
    // the key of the staging entry in FakeDiskSpace.
    fs::path staging() const { return dir.path() / ".staging"; }
    Json status() { return *request("status").value; }
    // Needs a controller that was built before. The state check is an EXPECT because gtest's
    // ASSERT macros return without a value and do not compile in a function that returns a string.
    std::string record() {
        request("start");
        settle();
        EXPECT_EQ(controller->state(), "recording");
        return currentId();
    }
};

TEST_F(RecordingRecoveryTest, TheLaunchAfterACrashPutsTheRecordingBackAndSaysSo) {
    const std::string id = newUUID();
    fs::create_directories(libraryRoot());
    fs::create_directories(staging());
    // The document still says "recording" and shares its id with the working audio written next.
    // That pair is what the launch has to put back together.
    writeTextFile(libraryRoot() / (id + ".json"),
                  Json{{"id", id}, {"title", "Late show"}, {"created", 5.0}, {"state", "recording"}}.dump());
    writeWorkingAudio(staging() / ("karvona-" + id + ".caf"), 3);

    // The reading happens off the main thread; meanwhile the library cannot be cleared.
    controller = std::make_unique<ViewController>(environment());
    controller->loadView();
    ASSERT_EQ(backgroundJobs.size(), 2u) << "the recovery and the list read ahead for the page";
    EXPECT_TRUE(request("prepare-library-clear").error);
    // Drops the scripts sent while loading, so the library change found below must come from the
    // background jobs.
    web->scripts.clear();

    runBackgroundJobs();
    EXPECT_EQ(status()["error"], kRecovered);
    EXPECT_NE(std::find(web->scripts.begin(), web->scripts.end(), kLibraryChange), web->scripts.end());
    const Json list = *listing().value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["title"], "Late show");
    // The three seconds come from the working audio, as the document written above has no
    // duration.
    EXPECT_EQ(list[0]["duration"], 3.0);
    EXPECT_FALSE(fs::exists(staging() / ("karvona-" + id + ".caf")));
    EXPECT_EQ((*storage().value)["canClear"], true);

    // The next launch has nothing to recover and nothing to say.
    controller.reset();
    // The old controller is gone by now, so this one learns what happened from the files alone.
    // The first run consumed the working audio, which is why the message does not come back.
    makeController();
    EXPECT_EQ(status()["error"], "");
    EXPECT_EQ(listing().value->size(), 1u);
}

TEST_F(RecordingRecoveryTest, AnUnreadableDocumentIsLeftOutOfTheListAndReportedOnce) {
    fs::create_directories(libraryRoot());
    const std::string deep = newUUID(), broken = newUUID(), fine = newUUID();
    // 100,000 levels of page settings, 200 kB.
    const std::string settings = std::string(100000, '[') + std::string(100000, ']');
    // The brackets are balanced, so this document is well-formed JSON and fails for its depth
    // alone. The broken one below ends in the middle of an object.
    const std::string deepText = "{\"id\":\"" + deep + "\",\"settings\":" + settings + "}";
    writeTextFile(libraryRoot() / (deep + ".json"), deepText);
    writeTextFile(libraryRoot() / (broken + ".json"), "{\"id\":");
    writeTextFile(libraryRoot() / (fine + ".json"), Json{{"id", fine}, {"created", 1}}.dump());
    // All three get audio, so the document is the one thing that sets the two bad recordings apart
    // from the good one.
    for (const auto& id : {deep, broken, fine}) writeWorkingAudio(libraryRoot() / (id + ".caf"), 0.1);
    makeController();

    const Json list = *listing().value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], fine);
    const std::string error = status()["error"];
    EXPECT_NE(error.find("A recording is left out of the list. Could not read the recording \u201C" +
                         (libraryRoot() / (deep + ".json")).string() +
                         "\u201D: it nests arrays or objects more than 512 levels deep."),
              std::string::npos)
        << error;
    EXPECT_NE(error.find((libraryRoot() / (broken + ".json")).string()), std::string::npos) << error;

    // Once per run: the next list does not say it again.
    controller->setErrorMessage("");
    EXPECT_EQ(listing().value->size(), 1u);
    EXPECT_EQ(status()["error"], "");
    // Asked for directly, it fails with the reason and stays as it was.
    EXPECT_NE(request("get", Json{{"id", deep}}).error.value_or("").find("more than 512 levels deep"),
              std::string::npos);
    // An update has to read the document before it can change it. The refusal must leave the file
    // byte for byte as it was, which the next line compares.
    EXPECT_TRUE(request("update", Json{{"id", deep}, {"session", {{"title", "x"}}}}).error);
    EXPECT_EQ(readWholeFile(libraryRoot() / (deep + ".json")), deepText);
}

TEST_F(RecordingRecoveryTest, ARecordingStopsAndIsSavedWhileHalfAMinuteStillFits) {
    FakeDiskSpace disk;
    // 30 s at 48,000 frames a second, 2 channels and 2 bytes a sample: 5,760,000 bytes, or 192,000
    // bytes for one second.
    const std::uint64_t halfMinute = 30 * 48000 * 2 * 2;
    // The second member tells file systems apart. Both folders have 1 here, so they share one
    // disk; the later case gives the library 2.
    disk.spaces[staging()] = {halfMinute * 4, 1};
    disk.spaces[libraryRoot()] = {halfMinute * 4, 1};
    ViewControllerEnvironment env = environment();
    // Must be set before the environment is moved into the controller on the next line.
    env.diskSpace = &disk;
    controller = std::make_unique<ViewController>(std::move(env));
    controller->loadView();
    runBackgroundJobs();

    const std::string id = record();
    deliverAudio(2);
    // The working audio grows beside the library, not in the temporary directory.
    EXPECT_TRUE(fs::exists(staging() / ("karvona-" + id + ".caf")));
    tick(0.5);
    EXPECT_EQ(controller->state(), "recording");

    // Room for 30 s of audio, but not for the document that would follow.
    disk.spaces[staging()].availableBytes = halfMinute;
    tick(0.5);
    const Json done = status();
    EXPECT_EQ(done["state"], "idle");
    EXPECT_EQ(done["error"], kDiskFullSaved);
    EXPECT_EQ(done["session"]["state"], "saved");
    const Json saved = *request("get", Json{{"id", id}}).value;
    EXPECT_EQ(saved["duration"], 2.0);
    EXPECT_EQ(saved["note"], "Saved");

    // With the working audio on another file system, the library must take the whole file too.
    disk.spaces[staging()] = {halfMinute * 100, 1};
    // The library has 204,800 bytes more than half a minute needs, so the start passes. One second
    // of audio then makes a working file of at least 192,000 bytes that must be copied here too,
    // leaving at most 12,800 bytes to spare, and the next check stops the recording.
    disk.spaces[libraryRoot()] = {halfMinute + 200 * 1024, 2};
    const std::string second = record();
    EXPECT_EQ(status()["error"], "");
    deliverAudio(1);
    tick(0.5);
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(status()["error"], kDiskFullSaved);
    EXPECT_TRUE(fs::exists(libraryRoot() / (second + ".caf")));

    // Full before any audio arrived: nothing to save, and the user is told why.
    disk.spaces[libraryRoot()] = {halfMinute, 1};
    disk.spaces[staging()] = {halfMinute, 1};
    // The start itself still succeeds with exactly half a minute free; the check during the
    // following tick ends it.
    const std::string third = record();
    tick(0.5);
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(status()["error"],
              "The disk is almost full, so the recording stopped before any audio was saved. Free some space, then "
              "try again.");
    EXPECT_FALSE(fs::exists(libraryRoot() / (third + ".json")));
}

// A real file system that fills up: a small RAM disk of the test's own.
class SmallDiskTest : public RecordingRecoveryTest {
protected:
    void SetUp() override {
        fs::create_directories(disk);
        // Mounting needs privileges. A skip in SetUp() leaves out the test body, but gtest still
        // calls TearDown(), so mounted records whether there is anything to unmount.
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        // The controller goes first, so that it no longer uses files on the disk being unmounted.
        controller.reset();
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }

    fs::path disk = dir.path() / "disk";
    bool mounted = false;
};

TEST_F(SmallDiskTest, TheRecordingStopsByItselfAndIsSavedPlayable) {
    const fs::path root = disk / "Karvona" / "Recordings";
    ViewControllerEnvironment env = environment();
    // The library root lies on the small disk but the trash does not. The root is captured by
    // value because the controller calls this later.
    env.openLibrary = [root, this] {
        LibraryEnvironment library;
        library.root = root;
        library.trash = std::make_shared<HomeTrash>(dir.path() / "Trash");
        library.mover = std::make_shared<RenameFileMover>();
        library.now = [] { return 0.0; };
        return std::make_unique<RecordingLibrary>(library);
    };
    controller = std::make_unique<ViewController>(std::move(env));
    controller->loadView();
    runBackgroundJobs();

    const std::string id = record();
    double delivered = 0;
    // The limit of 60 s ends the loop if the recorder does not stop by itself. It is beyond what
    // fits: 8,388,608 bytes at 192,000 a second are about 43 s.
    while (controller->state() == "recording" && delivered < 60) {
        deliverAudio(1);
        delivered += 1;
        tick(0.5);
    }
    tick(0.5);
    const Json done = status();
    ASSERT_EQ(done["state"], "idle") << delivered << " s delivered";
    EXPECT_EQ(done["error"], kDiskFullSaved);
    // 8 MB hold about 40 s of audio; the stop leaves room for 30 s more.
    EXPECT_GT(delivered, 3);
    EXPECT_LT(delivered, 20);

    const Json saved = Json::parse(readWholeFile(root / (id + ".json")));
    EXPECT_EQ(saved["state"], "saved");
    auto reader = AudioFileReader::open(root / (id + ".caf"));
    EXPECT_EQ(reader->length(), saved["frames"].get<std::int64_t>());
    // Audio arrives in steps of one second, so the saved length may differ from the delivered one
    // by a single step.
    EXPECT_NEAR(saved["duration"].get<double>(), delivered, 1.01);
    // One envelope value covers 960 frames, and adding 959 rounds up so that a last partial block
    // counts too: 961 frames give 2 values.
    EXPECT_EQ(saved["envelope"].size(), static_cast<std::size_t>((reader->length() + 959) / 960));
}

}  // namespace
}  // namespace karvona
