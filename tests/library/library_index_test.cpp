/*
 * Tests the library's listing: what it returns, when a document is read again, and how the cache
 * file carries results over to the next start. Each test writes documents into a temporary folder
 * and lists them, with the listing counters telling a fresh read from a remembered one. Calling
 * open replaces the library and stands for a restart: the counters begin at zero, while the files,
 * the clock and the log stay. The clock matters because a document read too soon after its last
 * change is not trusted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/library_fixture.h"
#include "support/fakes.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeTextFile;

constexpr const char* A = testing::kIdA;
constexpr const char* B = testing::kIdB;
constexpr const char* C = testing::kIdLower;

// Real time is needed as the starting point because the file system stamps the test's files with
// it. The unit is seconds, as the library's clock expects.
double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A library whose clock the test sets, with its list cache file in the
// test's folder. The clock starts a minute ahead, so that every document
// written by the test counts as long settled.
class LibraryIndexTest : public ::testing::Test {
public:
    LibraryIndexTest() { open(); }

    void open() {
        // The library gets references to this fixture's clock and log, not copies, so a test can
        // move the clock or clear the log while the library is open.
        LibraryEnvironment env;
        env.root = dir / "Recordings";
        env.now = [this] { return clock; };
        env.listCacheFile = cacheFile;
        env.log = &log;
        library = std::make_unique<RecordingLibrary>(env);
    }
    fs::path file(const std::string& name) const { return dir / "Recordings" / name; }
    void putRecording(const std::string& id, const std::string& document) {
        // The listing wants an audio file beside the document, but these five letters suffice, so
        // its content plays no part.
        writeTextFile(file(id + ".caf"), "audio");
        writeTextFile(file(id + ".json"), document);
    }
    // Titles of equal length give documents of equal size, which the tests for stale entries rely
    // on with "old" and "new". The title goes in unescaped, so it must not hold quotes or
    // backslashes.
    static std::string doc(const std::string& id, const std::string& title, int created = 1) {
        return R"({"created":)" + std::to_string(created) + R"(,"envelope":[0.1,0.25,0.5],"id":")" + id +
               R"(","title":")" + title + "\"}";
    }
    std::string listed() const { return library->listingJSON(); }
    std::uint64_t reads() const { return library->listingCounters().documentsRead; }
    static void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
        // UTIME_OMIT leaves the access time alone. The change time cannot be chosen: the call
        // itself sets it to the present, so backdating a document does not make it look long
        // settled.
        struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static struct stat stamp(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st;
    }

    TempDir dir;
    fs::path cacheFile = dir / "cache" / "karvona" / "library-list.cache";
    double clock = wallClock() + 60;
    testing::FakeLog log;
    // Declared last and therefore destroyed first, while the clock and log it uses still exist.
    std::unique_ptr<RecordingLibrary> library;
};

TEST_F(LibraryIndexTest, TheReplyIsTheDocumentsWithoutEnvelopesAsTheFullParserWritesThem) {
    // Unsorted and duplicate members, escapes, numbers in several spellings
    // and nested page members come out as a full parse, minus "envelope".
    const std::string odd = R"({"title":"caf\u00e9 \"x\"","id":")" + std::string(A) +
                            R"(","created":2.50,"envelope":[1e-3,2E2,[3],{"x":1}],"frames":1e2,)"
                            R"("settings":{"tracks":[{"start":1,"end":2.0,"anchor":1}]},"trackTags":{},)"
                            R"("title":"second title wins","note":null})";
    putRecording(A, odd);
    putRecording(B, doc(B, "newer", 7));
    Json expected = Json::array();
    // The newest comes first: created 7 goes before 2.50.
    for (const auto& text : {doc(B, "newer", 7), odd}) {
        Json document = Json::parse(text);
        document.erase("envelope");
        expected.push_back(document);
    }
    // Comparing text, not just values, also pins the spelling and the order of members: 2.50 must
    // come out as 2.5, as a full parse would write it.
    EXPECT_EQ(listed(), expected.dump());
    EXPECT_EQ(library->listRecordings(), expected);
}

TEST_F(LibraryIndexTest, UnchangedDocumentsAreNotReadAgainAndOneChangeCostsOneRead) {
    for (const char* id : {A, B, C}) putRecording(id, doc(id, "t"));
    const std::string first = listed();
    EXPECT_EQ(reads(), 3u);
    EXPECT_EQ(listed(), first);
    // The second listing returned the same text without a single further read.
    EXPECT_EQ(reads(), 3u);

    library->updateMetadata(B, Json{{"title", "renamed"}});
    const Json after = library->listRecordings();
    // The update rewrote one document, so the count goes from 3 to 4; the other two are answered
    // from memory.
    EXPECT_EQ(reads(), 4u);
    ASSERT_EQ(after.size(), 3u);
    for (const auto& document : after) EXPECT_EQ(document["title"], document["id"] == B ? "renamed" : "t");

    // A deleted recording leaves the list without any document being read.
    fs::remove(file(std::string(C) + ".caf"));
    EXPECT_EQ(library->listRecordings().size(), 2u);
    EXPECT_EQ(reads(), 4u);
}

TEST_F(LibraryIndexTest, AChangedDocumentIsNeverServedStale) {
    struct Case {
        const char* name;
        const char* title;
        std::function<void(LibraryIndexTest&)> change;
    } cases[] = {
        {"same size, new modification time", "new",
         [](LibraryIndexTest& t) {
             const auto path = t.file(std::string(A) + ".json");
             writeTextFile(path, doc(A, "new"));
             // Size stays equal because "old" and "new" have the same length, so the modification
             // time has to give the change away.
             setModified(path, 1'600'000'000, 0);
         }},
        {"new size", "a longer new title",
         [](LibraryIndexTest& t) { writeTextFile(t.file(std::string(A) + ".json"), doc(A, "a longer new title")); }},
        {"replaced by another file of the same size and time", "new",
         [](LibraryIndexTest& t) {
             const auto path = t.file(std::string(A) + ".json");
             // The stamp must be taken before the rename, which replaces the file. Size and
             // modification time then match to the nanosecond, leaving the file's identity and
             // change time as the signs of a new document.
             const struct stat old = stamp(path);
             const auto other = t.dir / "other.json";
             writeTextFile(other, doc(A, "new"));
             setModified(other, old.st_mtim.tv_sec, old.st_mtim.tv_nsec);
             fs::rename(other, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putRecording(A, doc(A, "old"));
        setModified(file(std::string(A) + ".json"), 1'500'000'000, 5);
        // This listing is needed to give the library a remembered answer that could go stale;
        // without it the change would simply be read for the first time.
        ASSERT_EQ(library->listRecordings()[0]["title"], "old");
        c.change(*this);
        EXPECT_EQ(library->listRecordings()[0]["title"], c.title);
    }
}

TEST_F(LibraryIndexTest, ADocumentReadRightAfterItChangedIsReadAgain) {
    // Rewritten within one tick of the file system's clock, a document can
    // keep its size and times; one read that soon is not trusted.
    putRecording(A, doc(A, "old"));
    const auto path = file(std::string(A) + ".json");
    setModified(path, 1'700'000'000, 0);
    // By the library's clock the document changed only half a second ago, so what is read now may
    // be used for this reply but not kept for the next.
    clock = static_cast<double>(stamp(path).st_ctim.tv_sec) + 0.5;
    EXPECT_EQ(library->listRecordings()[0]["title"], "old");
    writeTextFile(path, doc(A, "new"));
    // Restoring the same time on a text of the same size imitates a rewrite that size and
    // modification time do not reveal.
    setModified(path, 1'700'000'000, 0);
    EXPECT_EQ(library->listRecordings()[0]["title"], "new");
    EXPECT_EQ(reads(), 2u);

    // Once it has been left alone for a while, it is not read again.
    clock += 60;
    library->listRecordings();
    library->listRecordings();
    // The first of these listings reads once more, because the previous read came too soon to be
    // trusted; the second is served from memory. That makes 2 + 1 = 3.
    EXPECT_EQ(reads(), 3u);
}

TEST_F(LibraryIndexTest, TheCacheFileSparesReadingUnchangedDocumentsAtTheNextStart) {
    for (const char* id : {A, B, C}) putRecording(id, doc(id, "t"));
    const std::string first = listed();
    // Listing alone writes the cache file, and creates its folders; no orderly shutdown is needed.
    ASSERT_TRUE(fs::exists(cacheFile));

    // What changed while the app was not running is read again, and only that.
    writeTextFile(file(std::string(B) + ".json"), doc(B, "changed meanwhile"));
    open();
    const Json listedAgain = library->listRecordings();
    // The counter started again with the new library, so this one read is the changed document;
    // the other two came from the cache file.
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(library->listingCounters().cacheFilesLoaded, 1u);
    for (const auto& document : listedAgain)
        EXPECT_EQ(document["title"], document["id"] == B ? "changed meanwhile" : "t");
}

TEST_F(LibraryIndexTest, TheFirstListingRemovesWhatAKilledCacheWriteLeft) {
    putRecording(A, doc(A, "t"));
    const fs::path folder = cacheFile.parent_path();
    fs::create_directories(folder);
    const fs::path killed = siblingTemporaryPath(cacheFile);
    const fs::path writing = siblingTemporaryPath(cacheFile);  // another instance's, just begun
    const fs::path foreign = folder / ".other.cache.0b1cf4a1-6a3a-4c3e-9a55-7f6b1c1c5a00.tmp";
    for (const auto& path : {killed, writing, foreign}) writeTextFile(path, "half a cache");
    // Age and name must both fit for removal. The first file is an hour old and bears the cache's
    // name; the second bears it too but is fresh, and the third is as old but belongs to another
    // file.
    for (const auto& path : {killed, foreign}) setModified(path, static_cast<std::int64_t>(wallClock()) - 3600, 0);
    // The result is not needed: the clearing up happens as a side effect of the listing.
    listed();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(LibraryIndexTest, ADamagedCacheFileIsRebuiltSilently) {
    for (const char* id : {A, B}) putRecording(id, doc(id, "t"));
    const std::string expected = listed();
    const std::string good = readWholeFile(cacheFile);

    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"a changed digit",
         [](std::string text) {
             // Offset 9 is the letter inside the quotes of the title's value. The entry stays well
             // formed, so only a check over the content can notice the change; otherwise the title
             // "x" would be listed.
             text[text.find("\"title\":\"t\"") + 9] = 'x';
             return text;
         }},
        {"cut short", [](std::string text) { return text.substr(0, text.size() / 2); }},
        {"empty",
         [](std::string text) {
             text.clear();
             return text;
         }},
        {"another format",
         [](std::string text) {
             // Only the first line is replaced; the entries below stay intact but must not be used
             // under another format's heading.
             text.replace(0, text.find('\n'), "karvona library list 0");
             return text;
         }},
        {"binary noise",
         [](std::string text) {
             for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i * 31);
             return text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a copy of the good file, so the damages do not add up.
        writeTextFile(cacheFile, c.damage(good));
        open();
        EXPECT_EQ(listed(), expected);
        // Both documents are read afresh, so nothing is salvaged from a damaged file, not even
        // entries that might be intact.
        EXPECT_EQ(reads(), 2u);
        EXPECT_EQ(library->listingCounters().cacheFilesWritten, 1u);
        open();
        EXPECT_EQ(listed(), expected);
        EXPECT_EQ(reads(), 0u) << "the rebuilt file serves the next start";
    }

    // A cache file written for another library folder is not used either.
    open();
    LibraryEnvironment env;
    env.root = dir / "Elsewhere";
    env.now = [this] { return clock; };
    env.listCacheFile = cacheFile;
    RecordingLibrary other(env);
    // The cache file at this point describes two recordings, so using it for this empty library
    // would show them here.
    EXPECT_EQ(other.listingJSON(), "[]");
    // A cache can be rebuilt from the documents, so damage to it is not worth a log line.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(LibraryIndexTest, AnUnreadableDocumentIsLeftOutAndReportedOnce) {
    putRecording(A, doc(A, "fine"));
    // Each a different size: the clock says they were all written long ago.
    const char* broken[] = {
        R"({"id":"x","title":tru})", R"({"id":"x"} trailing)", R"({"id":"x",})",
        R"([{"id":"x"}])",           "{\"id\":\"\xff\xfe\"}",  R"({"id":"x","envelope":[0.1,0.2)",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        log.lines.clear();
        writeTextFile(file(std::string(B) + ".caf"), "audio");
        writeTextFile(file(std::string(B) + ".json"), text);
        // Listing three times but expecting one log line shows that the failure itself is
        // remembered, not just the documents that parsed.
        for (int i = 0; i < 3; ++i) {
            const Json list = library->listRecordings();
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["id"], A);
        }
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].category, "Library");
        EXPECT_NE(log.lines[0].message.find(std::string(B) + ".json"), std::string::npos) << log.lines[0].message;
    }
    // Nor is it reported again at the next start.
    open();
    log.lines.clear();
    EXPECT_EQ(library->listRecordings().size(), 1u);
    // The remembered failure survives the restart, so an unchanged broken document stays quiet in
    // the new library too.
    EXPECT_TRUE(log.lines.empty());
    writeTextFile(file(std::string(B) + ".json"), doc(B, "mended"));
    // The mended document differs from the remembered one, so it is read again and returns to the
    // list.
    EXPECT_EQ(library->listRecordings().size(), 2u);
}

TEST_F(LibraryIndexTest, ManyDocumentsReadTogetherKeepTheDirectoryOrderAmongEqualDates) {
    // Enough to be shared among several readers.
    std::vector<std::string> broken;
    for (int i = 0; i < 300; ++i) {
        const std::string id = newUUID();
        // This picks 7, 107 and 207, spreading three broken documents through the batch.
        if (i % 100 == 7) {
            broken.push_back(id);
            putRecording(id, "{\"id\":");
        } else {
            // All get the same date, so sorting by date leaves their order open.
            putRecording(id, doc(id, "t", 7));
        }
    }
    std::vector<std::string> directoryOrder;
    // The order in which a folder is walked is not specified, so the expected order is taken from
    // the folder itself. Broken documents are skipped because they are not listed.
    for (const auto& entry : fs::directory_iterator(dir / "Recordings")) {
        const auto name = entry.path().filename().string();
        const auto id = name.substr(0, 36);
        if (entry.path().extension() == ".json" && std::find(broken.begin(), broken.end(), id) == broken.end())
            directoryOrder.push_back(id);
    }
    std::vector<std::string> ids;
    for (const auto& document : library->listRecordings()) ids.push_back(document["id"]);
    // The order must not depend on which reader finishes first.
    EXPECT_EQ(ids, directoryOrder);
    EXPECT_EQ(log.lines.size(), broken.size());
    // The three broken documents count as read too.
    EXPECT_EQ(reads(), 300u);
}

TEST_F(LibraryIndexTest, ListingsFromSeveralThreadsAgree) {
    for (const char* id : {A, B, C}) putRecording(id, doc(id, "t"));
    std::string results[4];
    std::vector<std::thread> threads;
    // Each thread writes to its own string, so no lock is needed here. The captured reference
    // names the array element, which outlives the loop.
    for (auto& result : results) threads.emplace_back([&] { result = library->listingJSON(); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    // Four listings at once still read each of the three documents just once.
    EXPECT_EQ(reads(), 3u);
}

}  // namespace
}  // namespace karvona
