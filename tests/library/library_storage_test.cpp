/*
 * Checks the storage totals of the recording library and its two-step clear. Preparing a clear
 * returns totals and a one-time token. Clearing spends that token, compares the library files with
 * what was confirmed, moves them one by one into a staging folder beside the library and then
 * hands that folder to the Trash. ClearTest seeds a small library, and the tests steer failures
 * through the numbered calls of the mover and the Trash, and age through the shared clock. Most
 * checks compare folder listings afterwards, so the seeded names and sizes are part of the
 * expectations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/library_fixture.h"
#include "library/trash_inspection.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::kIdA;
using testing::kIdB;
using testing::kIdLower;
using testing::LibraryTest;
using testing::recorderErrorOf;
using StoredFile = RecordingLibrary::StoredFile;

// kExpired answers a token that is not the outstanding one; kChanged answers the outstanding token
// when the files differ or its time has run out.
const std::string kExpired = "This confirmation has expired. Cancel and try again.";
const std::string kChanged = "The library changed. Cancel and review the new size before trying again.";
// Used with regex_match, so the whole folder name must fit: the prefix, then a UUID in upper-case
// hex.
const std::regex kStagingName("Karvona recordings \u2014 [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// The cast to unsigned char matters because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(StorageSummary, CountsBytesFilesAndDistinctRecordings) {
    // Sets only name and size, since the totals are expected to follow from those two alone.
    auto stored = [](std::string name, std::uint64_t bytes) {
        StoredFile file;
        file.name = std::move(name);
        file.bytes = bytes;
        return file;
    };
    struct Case {
        std::vector<StoredFile> files;
        Json expected;
    };
    // The last case sums to 17179869180 bytes, which does not fit in 32 bits, so a narrower total
    // would show up here.
    const std::vector<Case> cases = {
        {{}, {{"bytes", 0}, {"count", 0}, {"files", 0}}},
        {{stored(std::string(kIdA) + ".caf", 1000), stored(std::string(kIdA) + ".json", 200)},
         {{"bytes", 1200}, {"count", 1}, {"files", 2}}},
        // Letter case does not make another recording; a lone document counts.
        {{stored(std::string(kIdLower) + ".json", 1), stored(upper(kIdLower) + ".wav", 2),
          stored(std::string(kIdB) + ".json", 3)},
         {{"bytes", 6}, {"count", 2}, {"files", 3}}},
        {{stored(std::string(kIdA) + ".caf", 0xFFFFFFFFull * 4)}, {{"bytes", 0xFFFFFFFFull * 4}, {"count", 1}, {"files", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(RecordingLibrary::storageSummary(c.files), c.expected) << c.expected;
}

class ClearTest : public LibraryTest {
protected:
    // The library files add up to 1000 + 200 + 2 = 1202 bytes in 3 files of 2 recordings. The text
    // file and the folder named like audio must stay out of those totals and out of the clear.
    ClearTest() {
        put(name(kIdA, ".caf"), std::string(1000, 'a'));
        put(name(kIdA, ".json"), std::string(200, 'j'));
        put(name(kIdB, ".json"), "{}");  // a document without audio
        put("notes.txt", "foreign");
        fs::create_directory(file(name(kIdB, ".caf")));  // a folder, not a library file
    }
    static std::string name(const std::string& id, const char* extension) { return id + extension; }

    // These lists are compared with entries() element by element, so a new seeded file has to be
    // inserted at its place in name order.
    std::vector<std::string> libraryFiles() const { return {name(kIdA, ".caf"), name(kIdA, ".json"), name(kIdB, ".json")}; }
    std::vector<std::string> allEntries() const {
        return {name(kIdA, ".caf"), name(kIdA, ".json"), name(kIdB, ".caf"), name(kIdB, ".json"), "notes.txt"};
    }
    // Folders beside the library folder other than the library itself.
    std::vector<std::string> besideLibrary() const {
        // With the library and the working-file staging folder taken out, whatever remains is a
        // folder that a clear left behind.
        auto names = entries(library->root().parent_path());
        for (const char* layout : {"Recordings", ".staging"})
            names.erase(std::remove(names.begin(), names.end(), layout), names.end());
        return names;
    }
    // Each call prepares a new confirmation, which makes the token from an earlier call worthless.
    std::string token() { return library->prepareLibraryClear().at("token"); }
    // An attempt with the outstanding token uses it up even when the clear fails, so a repeated
    // call with the same token yields kExpired.
    std::string clearError(const std::string& t) { return recorderErrorOf([&] { library->clearLibrary(t); }); }
    // Beyond the names, this compares the audio's content and requires that neither a staging
    // folder nor a trashed item is left. It fits only tests that have not altered the seeded
    // files.
    void expectUntouched() const {
        EXPECT_EQ(entries(library->root()), allEntries());
        EXPECT_EQ(readWholeFile(file(name(kIdA, ".caf"))), std::string(1000, 'a'));
        EXPECT_TRUE(besideLibrary().empty());
        EXPECT_TRUE(entries(trashDir / "files").empty());
    }
};

TEST_F(ClearTest, ClearsIntoOneTrashFolder) {
    Json prepared = library->prepareLibraryClear();
    EXPECT_EQ(prepared["bytes"], 1202);
    EXPECT_EQ(prepared["count"], 2);
    EXPECT_EQ(prepared["files"], 3);
    const std::string t = prepared["token"];
    EXPECT_TRUE(isValidUUID(t));
    // isValidUUID alone does not settle the letter case, so the token is also compared with its
    // upper-case form.
    EXPECT_EQ(t, upper(t));

    Json result = library->clearLibrary(t);

    auto trashed = entries(trashDir / "files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_TRUE(std::regex_match(trashed[0], kStagingName)) << trashed[0];
    const fs::path folder = trashDir / "files" / trashed[0];
    EXPECT_EQ(result, (Json{{"bytes", 1202}, {"count", 2}, {"files", 3}, {"ok", true},
                            {"trashFolder", folder.string()}}));
    EXPECT_EQ(entries(folder), libraryFiles());
    EXPECT_EQ(readWholeFile(folder / name(kIdA, ".json")), std::string(200, 'j'));
    // The Trash records the folder's origin as its place beside the library, because it is the
    // staging folder that gets trashed and not the single files.
    EXPECT_EQ(testing::trashedFrom(trashDir, trashed[0]), library->root().parent_path() / trashed[0]);

    // Foreign entries and the library folder itself stay; the staging folder is gone.
    EXPECT_EQ(entries(library->root()), (std::vector<std::string>{name(kIdB, ".caf"), "notes.txt"}));
    EXPECT_TRUE(besideLibrary().empty());
    EXPECT_EQ(clearError(t), kExpired);
    // What remains is a folder and a foreign text file. Neither is a library file, so there is
    // nothing to confirm.
    EXPECT_EQ(recorderErrorOf([&] { library->prepareLibraryClear(); }), "The recording library is already empty.");
}

TEST_F(ClearTest, ARecordingsPicturesAreCountedAndGoWithIt) {
    const Json before = library->prepareLibraryClear();
    fs::create_directory(file(name(kIdA, ".art")));
    put(name(kIdA, ".art") + "/0123456789abcdef.png", "picture");
    put(name(kIdA, ".art") + "/notes.txt", "not a picture of ours");
    const Json summary = library->prepareLibraryClear();
    // Only the picture counts: "picture" is 7 bytes in 1 file. The text file next to it adds
    // nothing, and the number of recordings stays the same because the pictures belong to one
    // already counted.
    EXPECT_EQ(summary["bytes"], before["bytes"].get<std::uint64_t>() + 7);
    EXPECT_EQ(summary["files"], before["files"].get<std::uint64_t>() + 1);
    EXPECT_EQ(summary["count"], before["count"]);
    // A picture added after the confirmation changes what would be cleared.
    put(name(kIdA, ".art") + "/fedcba9876543210.jpg", "another");
    EXPECT_EQ(clearError(summary["token"]), kChanged);
    // The failed attempt used up the earlier token, so a fresh one is needed, and it now covers
    // both pictures.
    library->clearLibrary(token());
    const auto trashed = entries(trashDir / "files");
    ASSERT_EQ(trashed.size(), 1u);
    const fs::path folder = trashDir / "files" / trashed[0];
    EXPECT_EQ(readWholeFile(folder / name(kIdA, ".art") / "0123456789abcdef.png"), "picture");
    // The picture folder leaves the library as a whole, including the text file that was not
    // counted.
    EXPECT_FALSE(fs::exists(file(name(kIdA, ".art"))));
}

TEST_F(ClearTest, TokensAreOneTimeAndOnlyTheLatestCounts) {
    // Nothing has been prepared yet, so an empty token must not pass as a match for having no
    // confirmation.
    EXPECT_EQ(clearError(""), kExpired);

    const std::string first = token();
    const std::string second = token();
    EXPECT_NE(first, second);
    // Trying the outdated token must not use up the outstanding one, which still clears at the end
    // of this test.
    EXPECT_EQ(clearError(first), kExpired);
    library->cancelLibraryClear(first);  // not the outstanding one: no effect
    library->cancelLibraryClear("");
    library->cancelLibraryClear(second + " ");
    expectUntouched();
    EXPECT_EQ(library->clearLibrary(second)["ok"], true);
}

TEST_F(ClearTest, CancelForgetsTheConfirmation) {
    const std::string t = token();
    library->cancelLibraryClear(t);
    EXPECT_EQ(clearError(t), kExpired);
    expectUntouched();
}

TEST_F(ClearTest, ConfirmationsLastUnder300Seconds) {
    struct Case {
        double elapsed;
        bool clears;
    };
    // The limit is exclusive: 300 seconds is already too late and 299.5 still clears. The clearing
    // case has to come last because it empties the library for the cases after it.
    for (auto c : {Case{301, false}, Case{300, false}, Case{299.5, true}}) {
        const std::string t = token();
        clock += c.elapsed;
        if (c.clears) {
            EXPECT_EQ(library->clearLibrary(t)["ok"], true) << c.elapsed;
        } else {
            // Running out of time is reported as a change on the first attempt. Only the second
            // attempt, with the token already spent, says expired.
            EXPECT_EQ(clearError(t), kChanged) << c.elapsed;
            EXPECT_EQ(clearError(t), kExpired) << "used up after " << c.elapsed;
            expectUntouched();
        }
    }
}

TEST_F(ClearTest, AnyChangeToTheLibraryFilesStopsTheClear) {
    const fs::path caf = file(name(kIdA, ".caf"));
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The changes build on each other and are not undone; each case confirms the state the
    // previous one left. By the time of "renamed", the totals are the same before and after (3
    // files, 2 recordings, equal bytes), so only the names can reveal the change.
    const std::vector<Case> cases = {
        {"touched", [&] { fs::last_write_time(caf, fs::last_write_time(caf) + std::chrono::seconds(1)); }},
        {"resized", [&] { fs::resize_file(caf, 999); }},
        {"added", [&] { put(name(kIdLower, ".wav")); }},
        {"removed", [&] { fs::rename(file(name(kIdB, ".json")), dir / "elsewhere"); }},
        {"renamed", [&] { fs::rename(file(name(kIdA, ".json")), file(upper(kIdLower) + ".json")); }},
        // Same size and modification time, but a new file number.
        {"replaced", [&] {
             // The copy is made while the original still exists, which guarantees a different file
             // number. Renaming it over the original and putting the old time back leaves that
             // number as the only difference.
             auto time = fs::last_write_time(caf);
             fs::copy_file(caf, dir / "copy");
             fs::rename(dir / "copy", caf);
             fs::last_write_time(caf, time);
         }},
    };
    for (const auto& c : cases) {
        const std::string t = token();
        c.change();
        EXPECT_EQ(clearError(t), kChanged) << c.what;
        EXPECT_TRUE(besideLibrary().empty()) << c.what;
        EXPECT_TRUE(entries(trashDir / "files").empty()) << c.what;
        // The comparison comes before the first move, so a refused clear needs no restoring.
        EXPECT_EQ(mover->moves, 0) << c.what;
    }
    // Foreign files may change freely.
    const std::string t = token();
    put("notes.txt", "changed");
    fs::create_directory(file("sub"));
    EXPECT_EQ(library->clearLibrary(t)["ok"], true);
}

TEST_F(ClearTest, AFailingMoveRestoresEveryFile) {
    struct Case {
        const char* what;
        std::set<int> failingMoves;
        bool trashRefuses;
        std::string description;
    };
    // Three files are moved out, so failing move 3 means two must come back, and a refusing Trash
    // means three must.
    const std::vector<Case> cases = {
        {"first move", {1}, false, "Simulated failure of move 1."},
        {"third move", {3}, false, "Simulated failure of move 3."},
        {"move to the Trash", {}, true, "The Trash refused the item."},
    };
    for (const auto& c : cases) {
        // Failures are chosen by call number, so both counters restart for each case; otherwise
        // move 1 of a later case would carry a higher number.
        mover->moves = 0;
        mover->failing = c.failingMoves;
        trash->calls = 0;
        trash->failing = c.trashRefuses ? std::set<int>{1} : std::set<int>{};
        const std::string t = token();
        EXPECT_EQ(clearError(t), "Could not move recordings to Trash. Your recordings were restored. " + c.description)
            << c.what;
        expectUntouched();
        EXPECT_EQ(clearError(t), kExpired);
    }
}

TEST_F(ClearTest, AFailingMoveBackLeavesTheStagingFolder) {
    // Out: 1, 2, 3 (fails); back: 4 (fails), 5.
    mover->failing = {3, 4};
    const std::string t = token();
    const std::string message = clearError(t);

    auto beside = besideLibrary();
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_TRUE(std::regex_match(beside[0], kStagingName));
    const fs::path staging = library->root().parent_path() / beside[0];
    EXPECT_EQ(message, "Clearing stopped. Recoverable recording files remain at " + staging.string() +
                           ". Do not clear again until they are restored.");
    EXPECT_EQ(entries(staging), std::vector<std::string>{name(kIdA, ".caf")});
    EXPECT_EQ(entries(library->root()),
              (std::vector<std::string>{name(kIdA, ".json"), name(kIdB, ".caf"), name(kIdB, ".json"), "notes.txt"}));
    // A folder still holding unrestored files must not reach the Trash; the message gives its path
    // instead.
    EXPECT_TRUE(entries(trashDir / "files").empty());
    EXPECT_EQ(clearError(t), kExpired);
}

TEST_F(ClearTest, ATrashOnAnotherFileSystemRestoresWithTheSystemError) {
    // A rename fails with EXDEV only across devices, so the test needs /dev/shm to have another
    // device number than the temporary directory.
    struct stat here, shm;
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string pattern = "/dev/shm/karvona-trash-XXXXXX";
    // mkdtemp writes the final name into the string itself, so pattern is the real folder path
    // from here on.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Works on the same library folder with a real mover. Moves into staging stay on one file
    // system and succeed; only the last step into the Trash crosses over.
    RecordingLibrary other(LibraryEnvironment{library->root(), std::make_shared<HomeTrash>(pattern),
                                              std::make_shared<RenameFileMover>(), [this] { return clock; }});
    const std::string t = other.prepareLibraryClear().at("token");
    const std::string message = recorderErrorOf([&] { other.clearLibrary(t); });
    EXPECT_THAT(message, ::testing::StartsWith("Could not move recordings to Trash. Your recordings were restored. "));
    EXPECT_THAT(message, ::testing::HasSubstr(strerror(EXDEV)));
    expectUntouched();
    // This folder lies outside the test's own directory, so it is removed here.
    fs::remove_all(pattern);
}

TEST_F(ClearTest, AStagingFolderThatCannotBeCreatedMovesNothing) {
    const fs::path parent = library->root().parent_path();
    // Without write permission no staging folder can be created in the parent, while read and
    // execute still let the library be scanned and confirmed.
    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
    // A privileged user can write despite the mode bits, and then the failure cannot be provoked.
    const bool writable = ::access(parent.c_str(), W_OK) == 0;
    if (!writable) {
        const std::string t = token();
        // The file system error comes through as a PlatformError, not wrapped in the message about
        // restored recordings, since nothing had been moved.
        EXPECT_THROW(library->clearLibrary(t), PlatformError);
        EXPECT_EQ(clearError(t), kExpired);
        EXPECT_EQ(mover->moves, 0);
    }
    // Permissions are restored before the skip, because GTEST_SKIP returns at once and the folder
    // would otherwise stay read-only.
    fs::permissions(parent, fs::perms::owner_all);
    if (writable) GTEST_SKIP() << "permissions do not bind this user";
    expectUntouched();
}

TEST_F(ClearTest, PrepareFailsOnALibraryWithoutLibraryFiles) {
    // Leaves only the foreign text file and the folder named like audio.
    for (const auto& n : libraryFiles()) fs::remove(file(n));
    EXPECT_EQ(recorderErrorOf([&] { library->prepareLibraryClear(); }), "The recording library is already empty.");
    EXPECT_EQ(clearError(""), kExpired);
}

}  // namespace
}  // namespace karvona
