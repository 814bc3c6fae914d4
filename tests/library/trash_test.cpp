/*
 * Runs the home Trash on real files in a temporary folder and reads the result back from disk. A
 * successful move puts the item under "files" and a .trashinfo file of the same name under "info",
 * and the helpers of trash_inspection.h decode the latter to recover the original path. The tests
 * cover names already taken, folders, and failures, after which no info file may remain. The last
 * test needs no files: it sets environment variables and checks where the Trash is looked for.
 */
#include "library/trash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "support/scoped_environment.h"
#include "library/trash_inspection.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeTextFile;

class HomeTrashTest : public ::testing::Test {
protected:
    TempDir dir;
    // The fixture does not create this folder. The members depend on each other in this order: the
    // path needs dir, and trash needs the path.
    fs::path trashDir = dir / "data/Trash";
    HomeTrash trash{trashDir};
};

TEST_F(HomeTrashTest, MovesTheItemAndRecordsWhereItCameFrom) {
    // The name mixes a space, "#", a non-ASCII dash and a bare percent sign. If "%" were stored as
    // it is, percentDecoded would read "%b " as one byte, and the path compared below would not
    // match.
    const auto source = dir / "Karvona recordings \u2014 a%b #1.json";
    writeTextFile(source, "{}");

    const auto location = trash.trashItem(source);

    EXPECT_EQ(location, trashDir / "files" / source.filename());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(location));
    auto info = testing::readTrashInfo(trashDir / "info" / (source.filename().string() + ".trashinfo"));
    EXPECT_EQ(info["header"], "[Trash Info]");
    EXPECT_EQ(testing::percentDecoded(info["Path"]), source.string());
    // Encoded: no raw space or "#" in the line.
    EXPECT_THAT(info["Path"], ::testing::Not(::testing::ContainsRegex("[ #]")));
    EXPECT_TRUE(std::regex_match(info["DeletionDate"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << info["DeletionDate"];

    // The empty string stands for the Trash folder itself; the mask leaves only the permission
    // bits, which must give access to the owner alone.
    for (const char* sub : {"", "/files", "/info"}) {
        struct stat st;
        ASSERT_EQ(::stat((trashDir.string() + sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
}

// Items of the same name are trashed in turn into one Trash, so the second "A.json" becomes
// "A.2.json" and the third "A.3.json". The leading dot of ".hidden" does not start an extension,
// so its counter goes at the end.
TEST_F(HomeTrashTest, TakenNamesGetACounterBeforeTheExtension) {
    struct Case {
        std::string name;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"A.json", {"A.json", "A.2.json", "A.3.json"}},
        {"Karvona recordings \u2014 X", {"Karvona recordings \u2014 X", "Karvona recordings \u2014 X.2"}},
        {".hidden", {".hidden", ".hidden.2"}},
    };
    // Each item comes from a new folder, so the recorded paths differ and show that every info
    // file belongs to its own item.
    int round = 0;
    for (const auto& c : cases) {
        for (const auto& expected : c.expected) {
            const auto folder = dir / ("src" + std::to_string(round++));
            fs::create_directory(folder);
            writeTextFile(folder / c.name, expected);
            EXPECT_EQ(trash.trashItem(folder / c.name), trashDir / "files" / expected);
            EXPECT_EQ(testing::trashedFrom(trashDir, expected), folder / c.name);
        }
    }
}

TEST_F(HomeTrashTest, AnEntryWithoutInfoFileStillHoldsItsName) {
    fs::create_directories(trashDir / "files" / "B.caf");  // a folder, left by someone else
    // A POSIX rename onto a plain file replaces it without an error, whereas a file cannot be
    // renamed onto a folder, so both kinds of leftover entry are tried.
    writeTextFile(trashDir / "files" / "C.caf", "old");
    writeTextFile(dir / "B.caf", "new");
    writeTextFile(dir / "C.caf", "new");

    EXPECT_EQ(trash.trashItem(dir / "B.caf"), trashDir / "files" / "B.2.caf");
    EXPECT_EQ(trash.trashItem(dir / "C.caf"), trashDir / "files" / "C.2.caf");
    EXPECT_FALSE(fs::exists(trashDir / "info" / "B.caf.trashinfo"));
    EXPECT_FALSE(fs::exists(trashDir / "info" / "C.caf.trashinfo"));
    EXPECT_EQ(readWholeFile(trashDir / "files" / "C.caf"), "old");
}

TEST_F(HomeTrashTest, MovesAFolderAsOneItem) {
    fs::create_directory(dir / "folder");
    writeTextFile(dir / "folder" / "x.wav", "x");
    // With the trailing slash, filename() of this path is empty; the item must still be stored and
    // recorded as "folder".
    const auto location = trash.trashItem(dir / "folder/");
    EXPECT_EQ(location, trashDir / "files" / "folder");
    EXPECT_TRUE(fs::exists(location / "x.wav"));
    EXPECT_EQ(testing::trashedFrom(trashDir, "folder"), dir / "folder");
}

// Each failure leaves no info file behind and reports the system's error.
void expectFailureLeavesNoInfo(Trash& trash, const fs::path& item, const fs::path& trashDir, int expectedErrno) {
    try {
        trash.trashItem(item);
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), kPosixErrorDomain);
        EXPECT_EQ(e.code(), expectedErrno);
        EXPECT_THAT(e.what(), ::testing::HasSubstr(item.string()));
    }
    // The failure may come before "info" is created, and is_empty throws for a missing path, so
    // existence is checked first.
    EXPECT_TRUE(!fs::exists(trashDir / "info") || fs::is_empty(trashDir / "info"));
}

TEST_F(HomeTrashTest, AMissingItemFails) { expectFailureLeavesNoInfo(trash, dir / "nothing.json", trashDir, ENOENT); }

TEST(HomeTrashAcrossFileSystems, FailsWithTheSystemErrorRatherThanCopying) {
    struct stat tmp, shm;
    TempDir dir;
    // Both folders must be on different devices, or the move would simply succeed and there would
    // be no EXDEV to see.
    if (::stat(dir.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string pattern = "/dev/shm/karvona-trash-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path trashDir = pattern;
    HomeTrash trash(trashDir);
    writeTextFile(dir / "A.caf", "audio");

    expectFailureLeavesNoInfo(trash, dir / "A.caf", trashDir, EXDEV);
    EXPECT_TRUE(fs::exists(dir / "A.caf"));
    EXPECT_TRUE(fs::is_empty(trashDir / "files"));
    // This folder lies outside dir, so it is removed by hand.
    fs::remove_all(trashDir);
}

using testing::ScopedEnvironment;

TEST(UserDataDirectory, FollowsXdgDataHomeOnlyWhenAbsolute) {
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/data/here");
        EXPECT_EQ(userDataDirectory(), "/data/here");
        EXPECT_EQ(HomeTrash::defaultLocation(), "/data/here/Trash");
    }
    // A relative path, an empty value and an unset variable must all fall back to the folder under
    // HOME.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>("relative/path"), std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnvironment data("XDG_DATA_HOME", value);
        EXPECT_EQ(userDataDirectory(), "/home/someone/.local/share") << value.value_or("unset");
    }
}

}  // namespace
}  // namespace karvona
