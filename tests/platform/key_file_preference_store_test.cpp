/*
 * Checks a preference store against real files on disk. Most tests write through one store, or put
 * text in the file by hand, and then read through a second store on the same path, so a value
 * counts only if it reached the file. The rest look at the file itself: its default place, its
 * mode, its inode and the names beside it. Each test that writes does so in its own folder.
 */
#include "platform/key_file_preference_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform_test_support.h"

namespace karvona::platform {
namespace {

using testing::makeFolder;
using testing::readFile;
using testing::writeFile;

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    // A path that can't be read gives 0, so two failures in a row compare equal and fail the inode
    // checks.
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(KeyFilePreferenceStoreTest, DefaultsToTheUserConfigFolder) {
    EXPECT_EQ(KeyFilePreferenceStore::defaultPath(), testing::root() / "config" / "karvona" / "preferences.ini");
}

TEST(KeyFilePreferenceStoreTest, ValuesSurviveANewStoreAndAbsentOrForeignValuesReadAsDefaults) {
    const auto path = makeFolder("prefs-roundtrip") / "nested" / "preferences.ini";
    {
        // Nothing in the test creates the "nested" folder, so reading must cope with its absence
        // and the first write must make it.
        KeyFilePreferenceStore store(path);
        EXPECT_EQ(store.integer("optionalAutoStopSeconds"), 0);
        store.setInteger("optionalAutoStopSeconds", 3600);
        store.setInteger("exportBitrate.mp3", 320);
        // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would
        // read back as -9007199254740992.
        store.setInteger("big", -9007199254740993LL);
        EXPECT_EQ(store.integer("exportBitrate.mp3"), 320);
    }
    KeyFilePreferenceStore reopened(path);
    EXPECT_EQ(reopened.integer("optionalAutoStopSeconds"), 3600);
    EXPECT_EQ(reopened.integer("exportBitrate.mp3"), 320);
    EXPECT_EQ(reopened.integer("big"), -9007199254740993LL);
    EXPECT_EQ(reopened.integer("absent"), 0);
    EXPECT_EQ(reopened.string("exportBitrate.mp3"), "320");
    EXPECT_EQ(reopened.string("absent"), std::nullopt);

    writeFile(path, "[Preferences]\nword=hello\nfraction=1.5\n[Other]\nexportBitrate.m4a=256\n");
    KeyFilePreferenceStore handWritten(path);
    EXPECT_EQ(handWritten.integer("word"), 0);
    // A fraction is not cut down to 1; text that isn't a whole integer counts as no value.
    EXPECT_EQ(handWritten.integer("fraction"), 0);
    EXPECT_EQ(handWritten.integer("exportBitrate.m4a"), 0) << "only the preferences group counts";
    EXPECT_EQ(handWritten.string("word"), "hello");
}

TEST(KeyFilePreferenceStoreTest, StringsSurviveAndTheFileIsTheUsersAlone) {
    const auto path = makeFolder("prefs-strings") / "preferences.ini";
    {
        KeyFilePreferenceStore store(path);
        // In a key file "=" ends the key, ";" separates list items and a backslash starts an
        // escape, so each must come back as plain text.
        store.setString("identificationClientKey", "k3y with = and ; and \\ ü");
        store.setString("identificationServiceURL", "");
    }
    KeyFilePreferenceStore reopened(path);
    EXPECT_EQ(reopened.string("identificationClientKey"), "k3y with = and ; and \\ ü");
    EXPECT_EQ(reopened.string("identificationServiceURL"), "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KeyFilePreferenceStoreTest, EveryWriteReplacesTheFileWholeAndKeepsWhatElseItHeld) {
    const auto folder = makeFolder("prefs-atomic");
    const auto path = folder / "preferences.ini";
    writeFile(path, "# chosen by hand\n[Preferences]\nexportBitrate.m4a=192\n");
    KeyFilePreferenceStore store(path);
    const ino_t before = inodeOf(path);
    store.setInteger("exportBitrate.mp3", 256);
    const ino_t afterFirst = inodeOf(path);
    store.setInteger("exportBitrate.mp3", 320);
    const ino_t afterSecond = inodeOf(path);

    // A new file renamed into place each time, never a rewrite in place.
    EXPECT_NE(afterFirst, before);
    // Only neighbouring inodes are compared: the old file still exists while its successor is
    // made, so those two must differ, whereas a later file may reuse the number of one already
    // gone.
    EXPECT_NE(afterSecond, afterFirst);
    const std::string text = readFile(path);
    EXPECT_NE(text.find("exportBitrate.mp3=320"), std::string::npos) << text;
    EXPECT_NE(text.find("exportBitrate.m4a=192"), std::string::npos) << text;
    EXPECT_NE(text.find("# chosen by hand"), std::string::npos) << text;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"preferences.ini"}) << "no temporary files left behind";
}

TEST(KeyFilePreferenceStoreTest, AnUnreadableFileStartsEmptyAndTheNextWriteReplacesIt) {
    const auto path = makeFolder("prefs-broken") / "preferences.ini";
    // The first line is neither a group header nor a key=value pair, so parsing fails at once.
    writeFile(path, "this is [not a key file\n\x01\x02");
    KeyFilePreferenceStore store(path);
    EXPECT_EQ(store.integer("exportBitrate.mp3"), 0);
    store.setInteger("exportBitrate.mp3", 192);
    EXPECT_EQ(KeyFilePreferenceStore(path).integer("exportBitrate.mp3"), 192);
}

}  // namespace
}  // namespace karvona::platform
