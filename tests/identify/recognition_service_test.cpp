/*
 * Checks how the music and cache folders are found, how search links are built, and how the
 * recognition service indexes a folder and identifies music in it. The service tests share a
 * fixture that writes short melodies as tagged WAV files, keeps the same samples in memory, and
 * cuts its queries from that memory. A test changes options or files first and calls indexed()
 * afterwards, because the service is built from the options at that moment. Results are read
 * either directly from identify() or through a TrackMatcher, which brings the answer from the
 * service's thread back to a loop that the test turns by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "identify/recognition_service.h"
#include "identify/track_matcher.h"
#include "identify_test_support.h"
#include "support/manual_main_loop.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace karvona::identify_tests {
namespace {

namespace fs = std::filesystem;
// Melodies are made, written and cut at this one rate, so seconds become a sample index by one
// multiplication: a start of 7.3 s is about sample 160965.
constexpr int kRate = 22050;

using testing::ScopedEnvironment;

TEST(CatalogueFolderTest, MusicFolderFromTheUserDirsFileOrHome) {
    testing::TempDir home;
    // HOME points into a temporary folder and the two XDG variables have no value, so the lookups
    // fall back to .config and .cache below it and the settings of the machine running the test
    // cannot decide the outcome.
    ScopedEnvironment homeVariable("HOME", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
    fs::create_directories(home / ".config");
    struct Case {
        const char* name;
        // No value means that the file is absent, which is a different case from a file without a
        // usable entry.
        std::optional<std::string> file;
        fs::path expected;
    } cases[] = {
        {"no file", std::nullopt, home / "Music"},
        {"relative to home", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
         home / "Musik"},
        {"absolute", "XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
        {"turned off by naming home", "XDG_MUSIC_DIR=\"$HOME/\"\n", home / "Music"},
        {"unquoted values are not the format", "XDG_MUSIC_DIR=$HOME/Other\n", home / "Music"},
    };
    for (const auto& c : cases) {
        // Whatever the case before wrote is removed, so a case without text tests a missing file
        // wherever it stands in the table.
        fs::remove(home / ".config" / "user-dirs.dirs");
        if (c.file) testing::writeTextFile(home / ".config" / "user-dirs.dirs", *c.file);
        EXPECT_EQ(defaultMusicFolder(), c.expected) << c.name;
    }
    {
        // XDG_CONFIG_HOME wins over .config below HOME, where the file of the last case still
        // lies. $HOME inside the file still expands to the home folder, not to the configuration
        // folder.
        testing::TempDir config2;
        ScopedEnvironment configVariable("XDG_CONFIG_HOME", config2.path().string());
        testing::writeTextFile(config2 / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Elsewhere\"\n");
        EXPECT_EQ(defaultMusicFolder(), home / "Elsewhere");
    }
    // A configured folder is used as given, with a leading ~ replaced by HOME. An empty setting
    // counts as none and falls back to the default; the inner scope has ended, so that is again
    // home / "Music".
    EXPECT_EQ(identificationCatalogueFolder(std::string("/data/songs")), "/data/songs");
    EXPECT_EQ(identificationCatalogueFolder(std::string("~/Tunes")), home / "Tunes");
    EXPECT_EQ(identificationCatalogueFolder(std::string("")), home / "Music");
    EXPECT_EQ(identificationCacheDirectory(), home / ".cache" / "karvona");
    ScopedEnvironment relativeCache("XDG_CACHE_HOME", std::string("relative/cache"));
    EXPECT_EQ(identificationCacheDirectory(), home / ".cache" / "karvona") << "relative values are ignored";
}

TEST(CatalogueFolderTest, SearchLinksAndMusicFiles) {
    // Title and artist are joined by a space and then percent-encoded. The & must become %26, or
    // it would end the query parameter in the middle of the artist's name; É is encoded as its two
    // UTF-8 bytes.
    EXPECT_EQ(musicDatabaseSearchURL(std::string("Blue Moon"), std::string("Ann & Bob")),
              "https://musicbrainz.org/search?query=Blue%20Moon%20Ann%20%26%20Bob&type=recording");
    EXPECT_EQ(musicDatabaseSearchURL(std::nullopt, std::string("Émile")),
              "https://musicbrainz.org/search?query=%C3%89mile&type=recording");
    // An empty title counts as missing, and with no artist either there is nothing to search for,
    // so no link is made.
    EXPECT_EQ(musicDatabaseSearchURL(std::string(""), std::nullopt), std::nullopt);
    // A recording's page only for an id of the database's form: nothing of the answer goes into the link.
    EXPECT_EQ(musicDatabaseRecordingURL("CD2E7C47-16F5-46C6-A37C-A1EB7BF599FF"),
              "https://musicbrainz.org/recording/cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff");
    // The third id starts with a well-formed one, so the form has to be checked over the whole
    // string and not just its beginning.
    for (const char* id : {"", "cd2e7c47", "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff/../../x", "../search?q=1"})
        EXPECT_EQ(musicDatabaseRecordingURL(id), std::nullopt) << id;
    for (const char* name : {"a.mp3", "b.FLAC", "c.ogg", "d.opus", "e.m4a", "f.wav", "g.oga"})
        EXPECT_TRUE(isCatalogueMusicFile(name)) << name;
    // "mp3" has no dot and therefore no extension, so the ending of the name alone is not enough.
    for (const char* name : {"a.txt", "cover.jpg", "mp3", "b.caf"}) EXPECT_FALSE(isCatalogueMusicFile(name)) << name;
}

// Snapshot of a folder tree as path, size and modification time. Two snapshots are equal only if
// no entry was added, removed, resized or touched. Subfolders are entered with size 0 and their
// own time, so they take part in the comparison too.
struct Listing {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    bool operator==(const Listing&) const = default;
};

Listing listing(const fs::path& folder) {
    Listing out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    return out;
}

// Tells whether a path still leads to the same file on disk. The tests take an unchanged number
// for an index left alone and a changed one for a new file put in its place; content written into
// the existing file would keep the number.
ino_t inode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

class CatalogueServiceTest : public ::testing::Test {
protected:
    // broken.mp3 has a music extension but no audio, so it gets an entry without being indexed:
    // four tracks, three of them indexed. notes.txt is passed over because of its extension and
    // gets no entry.
    void SetUp() override {
        fs::create_directories(music / "album");
        for (unsigned i = 0; i < 3; ++i) {
            tracks.push_back(melody(kRate, 25, 100 + i));
            writeWav(music / "album" / ("track" + std::to_string(i) + ".wav"), tracks[i], kRate, 1,
                     {"Song " + std::to_string(i), "Artist " + std::to_string(i), "Pop;Dance"});
        }
        testing::writeTextFile(music / "broken.mp3", "this is no audio");
        testing::writeTextFile(music / "notes.txt", "ignored");
        options.musicFolder = music;
        // Neither this folder nor its parent is created here, so saving the index has to create
        // them.
        options.indexFile = cache / "karvona" / "index.idx";
        options.lowPriority = false;
    }

    // Returns only after the indexing pass has ended, so callers can use index() and identify() at
    // once. A second call builds a new service over the same index file, as a restart of the
    // program would; callers that only want the file may drop the result.
    std::unique_ptr<CatalogueRecognitionService> indexed() {
        auto service = std::make_unique<CatalogueRecognitionService>(options);
        service->startIndexing();
        service->waitUntilIndexed();
        return service;
    }

    // Cuts the excerpt from memory, not from the file, so it still works after the file was
    // replaced or removed. Nothing checks the bounds: start plus seconds must stay within the 25 s
    // of the track.
    Signature query(std::size_t track, double start, double seconds) {
        SignatureGenerator generator(kRate);
        generator.append(tracks[track].data() + static_cast<std::size_t>(start * kRate),
                         static_cast<std::size_t>(seconds * kRate));
        return generator.signature();
    }

    // The matcher's result for a signature, through the service's thread.
    Json matchResult(CatalogueRecognitionService& service, const Signature& signature) {
        // The answer arrives from another thread but is delivered only while the loop runs, hence
        // the alternation of running and sleeping, up to 2000 rounds of at least 1 ms. The loop's
        // clock is not advanced, so the time-out of 20 s cannot take the place of the answer.
        testing::ManualMainLoop loop;
        auto matcher = TrackMatcher::create(loop, service);
        std::optional<Json> result;
        matcher->match(signature, 20, [&](Json r) { result = std::move(r); });
        for (int i = 0; i < 2000 && !result; ++i) {
            loop.runUntilIdle();
            if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // No expected result has this state, so a missing answer shows up as a failed comparison.
        return result.value_or(Json{{"state", "none"}});
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialized in the order of declaration.
    testing::TempDir root;
    fs::path music = root / "Music";
    fs::path cache = root / "cache";
    CatalogueOptions options;
    std::vector<std::vector<float>> tracks;
};

TEST_F(CatalogueServiceTest, IdentifiesExcerptsOfTheFolderMusicWithTheirTags) {
    const Listing before = listing(music);
    auto service = indexed();
    EXPECT_TRUE(service->isIdentificationAvailable());
    const auto index = service->index();
    EXPECT_EQ(index->tracks().size(), 4u);
    EXPECT_EQ(index->indexedTrackCount(), 3u) << "the broken file is remembered as not indexed";
    EXPECT_EQ(listing(music), before) << "nothing is written into the music folder";
    EXPECT_TRUE(fs::is_regular_file(options.indexFile));

    for (std::size_t t = 0; t < tracks.size(); ++t) {
        // The last excerpt ends at 24 s, just inside the 25 s of the track.
        for (double start : {0.0, 7.3, 21.0}) {
            SCOPED_TRACE(::testing::Message() << "track " << t << " at " << start);
            const auto found = service->identify(query(t, start, 3));
            ASSERT_TRUE(found);
            EXPECT_EQ(index->tracks()[found->track].path,
                      (music / "album" / ("track" + std::to_string(t) + ".wav")).string());
            EXPECT_GE(found->significance, kMinimumSignificance);
            // The offset is the place of the excerpt within the track, counted in frames and
            // accepted within one and a half frames of the exact value.
            EXPECT_NEAR(found->offsetFrames, start * kFramesPerSecond, 1.5);
        }
    }
    EXPECT_EQ(matchResult(*service, query(1, 4, 6)),
              (Json{{"state", "matched"},
                    {"suggestion", {{"title", "Song 1"}, {"artist", "Artist 1"}, {"genre", "Pop"}}},
                    {"shazamURL", "https://musicbrainz.org/search?query=Song%201%20Artist%201&type=recording"}}));
}

TEST_F(CatalogueServiceTest, SilenceAndStrangersAreNoMatchWithoutAnError) {
    auto service = indexed();
    // Without an error text this is the plain answer for unknown music; the test of the empty
    // catalogue passes a text instead.
    const Json noMatch = notMatchedResult(std::nullopt);
    SignatureGenerator silence(48000);
    std::vector<float> zeros(48000 * 12, 0.0f);
    silence.append(zeros.data(), zeros.size());
    EXPECT_EQ(matchResult(*service, silence.signature()), noMatch);

    // The last argument differs from the 100 to 102 used by the fixture, so this melody is in none
    // of the files.
    const auto stranger = melody(kRate, 12, 999);
    SignatureGenerator other(kRate);
    other.append(stranger.data(), stranger.size());
    EXPECT_FALSE(service->identify(other.signature()));
    EXPECT_EQ(matchResult(*service, other.signature()), noMatch);
}

TEST_F(CatalogueServiceTest, AnEmptyCatalogueIsUnavailableAndAnswersWithAnError) {
    // Set before indexed() builds the service. The query below is still cut from a real melody, so
    // the error comes from the catalogue and not from the signature.
    options.musicFolder = root / "NoSuchFolder";
    auto service = indexed();
    EXPECT_FALSE(service->isIdentificationAvailable());
    EXPECT_FALSE(fs::exists(options.indexFile));
    EXPECT_EQ(matchResult(*service, query(0, 0, 5)),
              notMatchedResult(std::string("The music catalogue has no indexed tracks yet")));
}

TEST_F(CatalogueServiceTest, LaterPassesIndexOnlyWhatChanged) {
    indexed();
    const ino_t first = inode(options.indexFile);
    {
        auto again = indexed();
        EXPECT_TRUE(again->isIdentificationAvailable());
        EXPECT_EQ(inode(options.indexFile), first) << "nothing changed: the index is not rewritten";
    }

    // One file replaced by other music, one removed, one added; the broken
    // one is not tried again.
    auto replacement = melody(kRate, 20, 555);
    writeWav(music / "album" / "track0.wav", replacement, kRate, 1, {"New Song", "", ""});
    fs::remove(music / "album" / "track2.wav");
    // The music of the removed track2.wav returns under another path and title, so a match has to
    // lead to the new entry.
    writeWav(music / "extra.wav", tracks[2], kRate, 1, {"Moved", "", ""});
    auto service = indexed();
    EXPECT_NE(inode(options.indexFile), first);
    const auto index = service->index();
    std::map<std::string, std::optional<std::string>> titles;
    for (const auto& track : index->tracks()) titles[fs::path(track.path).filename().string()] = track.tags.title;
    EXPECT_EQ(titles, (std::map<std::string, std::optional<std::string>>{{"track0.wav", "New Song"},
                                                                         {"track1.wav", "Song 1"},
                                                                         {"extra.wav", "Moved"},
                                                                         {"broken.mp3", std::nullopt}}));

    SignatureGenerator generator(kRate);
    // Seconds 3 to 8 of the new music.
    generator.append(replacement.data() + kRate * 3, kRate * 5);
    const auto found = service->identify(generator.signature());
    ASSERT_TRUE(found);
    EXPECT_EQ(index->tracks()[found->track].tags.title, "New Song");
    EXPECT_FALSE(service->identify(query(0, 3, 5))) << "the old music is gone";
    const auto moved = service->identify(query(2, 3, 5));
    ASSERT_TRUE(moved);
    EXPECT_EQ(index->tracks()[moved->track].tags.title, "Moved");
    // track1.wav was not touched, so its entry must survive the passes that changed its
    // neighbours.
    const auto kept = service->identify(query(1, 3, 5));
    ASSERT_TRUE(kept);
    EXPECT_EQ(index->tracks()[kept->track].tags.title, "Song 1");
}

TEST_F(CatalogueServiceTest, ADamagedIndexFileIsRebuilt) {
    indexed();
    testing::writeTextFile(options.indexFile, "KVCATIX1 but nothing more");
    // Makes sure that the text above really is refused, so the next pass starts without a usable
    // index although the music is unchanged.
    EXPECT_FALSE(CatalogueIndex::load(options.indexFile));
    auto service = indexed();
    EXPECT_EQ(service->index()->indexedTrackCount(), 3u);
    EXPECT_TRUE(CatalogueIndex::load(options.indexFile));
}

}  // namespace
}  // namespace karvona::identify_tests
