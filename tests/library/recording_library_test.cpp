/*
 * Checks how the recording library lays out, scans and lists its folder on a real file system.
 * Each test gets a fresh library in a temporary directory, writes files straight into it and
 * compares what the library reports. Scanning looks at single files by name and type, while
 * listing needs a readable document together with its audio. The library is given no Trash or
 * mover here, so nothing in these tests clears it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/recorder_error.h"
#include "library/recording_library.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeTextFile;

// The ids ascend in byte order from A to LOWER, and the scan test relies on that for its expected
// order. LOWER has lower-case hex letters to show that case is kept.
constexpr const char* A = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* B = "1A2B3C4D-0000-4000-8000-000000000001";
constexpr const char* C = "2A2B3C4D-0000-4000-8000-000000000002";
constexpr const char* D = "3A2B3C4D-0000-4000-8000-000000000003";
constexpr const char* LOWER = "4a2b3c4d-0000-4000-8000-00000000000a";

class RecordingLibraryTest : public ::testing::Test {
protected:
    RecordingLibraryTest() {
        LibraryEnvironment env;
        // Two levels that do not exist yet, so the constructor has to create the parent as well.
        env.root = dir.path() / "Karvona" / "Recordings";
        env.now = [] { return 0.0; };
        library = std::make_unique<RecordingLibrary>(env);
    }
    fs::path file(const std::string& name) const { return library->root() / name; }
    void put(const std::string& name, const std::string& text = "x") { writeTextFile(file(name), text); }
    // The document is written as given, without parsing, so tests can store broken JSON or an
    // array.
    void putRecording(const std::string& id, const std::string& document, const char* audio = ".caf") {
        put(id + audio, "audio");
        put(id + ".json", document);
    }
    std::vector<std::string> listedIds() const {
        std::vector<std::string> ids;
        for (const auto& document : library->listRecordings()) ids.push_back(document.value("id", "?"));
        return ids;
    }

    // Declared before library because members are destroyed in reverse order: the library goes
    // first, and the directory it works in goes after it.
    TempDir dir;
    std::unique_ptr<RecordingLibrary> library;
};

TEST_F(RecordingLibraryTest, ConstructionCreatesTheFolderAndFailsWithTheFileSystemError) {
    EXPECT_TRUE(fs::is_directory(library->root()));
    EXPECT_TRUE(library->storedFiles().empty());
    EXPECT_TRUE(library->listRecordings().empty());
    // Opening a folder that already exists must work too, even without a Trash, a mover or a
    // clock.
    RecordingLibrary again(LibraryEnvironment{library->root(), nullptr, nullptr, nullptr});

    writeTextFile(dir / "blocker", "not a folder");
    LibraryEnvironment env;
    // The path leads through a regular file, so creating the folder is bound to fail.
    env.root = dir / "blocker" / "Recordings";
    EXPECT_THROW(RecordingLibrary{env}, PlatformError);
}

TEST_F(RecordingLibraryTest, LocationsValidateTheIdentifierAndKeepItsCase) {
    EXPECT_EQ(library->captureAudioURL(A), file(std::string(A) + ".caf"));
    EXPECT_EQ(library->metadataURL(A), file(std::string(A) + ".json"));
    // With no audio on disk the answer is the .wav path. Once a .caf exists, the same call returns
    // that instead.
    EXPECT_EQ(library->audioURL(A), file(std::string(A) + ".wav"));
    put(std::string(A) + ".caf");
    EXPECT_EQ(library->audioURL(A), file(std::string(A) + ".caf"));
    EXPECT_EQ(library->metadataURL(LOWER), file(std::string(LOWER) + ".json"));

    // Besides malformed ids, this tries a valid one with a parent path before it or a slash after
    // it, which must not become part of a file path.
    for (const char* bad :
         {"", "abc", "../0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E/"}) {
        for (auto call :
             {&RecordingLibrary::captureAudioURL, &RecordingLibrary::audioURL, &RecordingLibrary::metadataURL}) {
            try {
                (library.get()->*call)(bad);
                // Reached only if the call returned. An exception of another type is not caught
                // here and fails the test as well.
                ADD_FAILURE() << "accepted " << bad;
            } catch (const RecorderError& error) {
                EXPECT_STREQ(error.what(), "Invalid recording.");
            }
        }
    }
}

TEST_F(RecordingLibraryTest, ScanKeepsOnlyRegularLibraryFilesSortedByName) {
    put(std::string(B) + ".json", "12345");
    put(std::string(A) + ".caf", "1");
    put(std::string(A) + ".wav", "22");
    put(std::string(LOWER) + ".json");
    // Ignored: foreign names, wrong or upper-case extensions, hidden files,
    // folders and links named like recordings.
    put("notes.json");
    put(std::string(C) + ".JSON");
    put(std::string(C) + ".mp3");
    put(".DS_Store");
    put("." + std::string(C) + ".json");
    fs::create_directory(file(std::string(D) + ".caf"));
    // The link points to a regular file, so a scan that followed links would wrongly include it.
    fs::create_symlink(file(std::string(A) + ".caf"), file(std::string(D) + ".wav"));

    auto files = library->storedFiles();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{std::string(A) + ".caf", std::string(A) + ".wav",
                                               std::string(B) + ".json", std::string(LOWER) + ".json"}));
    // Index 2 is the document of B, after the two audio files of A; its text "12345" is 5 bytes.
    EXPECT_EQ(files[2].bytes, 5u);
    struct stat st {};
    ASSERT_EQ(::stat(file(std::string(B) + ".json").c_str(), &st), 0);
    EXPECT_EQ(files[2].inode, st.st_ino);
    EXPECT_GT(files[2].modified, RecordingLibrary::farPast);

    // A rewrite with the same size shows up as a changed modification time.
    auto before = files[0];
    // UTIME_OMIT leaves the access time alone, so only the modification time moves. Size and file
    // number stay the same, and the comparison must still notice.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file(std::string(A) + ".caf").c_str(), times, 0), 0);
    EXPECT_NE(library->storedFiles()[0], before);
}

TEST_F(RecordingLibraryTest, ListHoldsCompleteReadableRecordingsNewestFirst) {
    putRecording(A, R"({"id":"A","created":3})");
    putRecording(B, R"({"id":"B"})", ".wav");
    putRecording(C, R"({"id":"C","created":5,"envelope":[0.5]})");
    // The "9" is a string. Read as a number it would come before the 5 of C; instead it counts as
    // 0.
    putRecording(D, R"({"id":"D","created":"9"})");
    // Left out: no audio, array document, invalid JSON, foreign names.
    put(std::string(LOWER) + ".json", R"({"id":"no audio","created":99})");
    putRecording("5A2B3C4D-0000-4000-8000-000000000005", R"([{"id":"array","created":99}])");
    putRecording("6A2B3C4D-0000-4000-8000-000000000006", R"({"id":"broken",)");
    put("notes.json", R"({"id":"notes","created":99})");
    put("7A2B3C4D-0000-4000-8000-000000000007.JSON", R"({"id":"upper","created":99})");
    // The audio is there, so only the upper-case extension of its document keeps this recording
    // out.
    put("7A2B3C4D-0000-4000-8000-000000000007.caf");

    // Each document is listed under the id its file is named by.
    auto ids = listedIds();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], C);
    EXPECT_EQ(ids[1], A);
    // "created" missing or not a number sorts as 0; equal keys keep listing order.
    std::set<std::string> tail(ids.begin() + 2, ids.end());
    // Compared as a set because B and D tie at 0 and their order depends on the directory.
    EXPECT_EQ(tail, (std::set<std::string>{B, D}));
    // The list never carries envelopes; opening a recording reads its document.
    EXPECT_FALSE(library->listRecordings()[0].contains("envelope"));
}

TEST_F(RecordingLibraryTest, EqualCreationTimesKeepDirectoryOrder) {
    std::vector<std::string> ids = {A, B, C, D, LOWER};
    for (const auto& id : ids) putRecording(id, R"({"created":7,"id":")" + id + "\"}");
    std::vector<std::string> listingOrder;
    // The expected order is read from the directory itself, as it varies between file systems.
    // Taking only the documents counts each recording once, and the first 36 characters of the
    // name are its UUID.
    for (const auto& entry : fs::directory_iterator(library->root())) {
        auto name = entry.path().filename().string();
        if (entry.path().extension() == ".json") listingOrder.push_back(name.substr(0, 36));
    }
    EXPECT_EQ(listedIds(), listingOrder);
}

TEST_F(RecordingLibraryTest, ListingAMissingFolderFails) {
    fs::remove_all(library->root());
    // A missing folder is an error and must not look like an empty library.
    EXPECT_THROW(library->listRecordings(), PlatformError);
    EXPECT_THROW(library->storedFiles(), PlatformError);
}

}  // namespace
}  // namespace karvona
