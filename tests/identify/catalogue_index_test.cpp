/*
 * Makes songs from seeded random notes, indexes their landmarks and looks up excerpts of them.
 * Audio goes through fingerprintOf to the builder at the reference density, and from there to an
 * index, either in memory with build() or on disk with write(). Queries take the same path at the
 * query density and end in bestTrack(), which gives a candidate, or match(), which also decides
 * whether to accept it. The later tests check the audio file behind a track, the index file on
 * disk, and a write that runs into a file size limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "identify/audio_agreement.h"
#include "identify/catalogue_index.h"
#include "identify_test_support.h"
#include "support/temp_dir.h"

namespace karvona::identify_tests {
namespace {

namespace fs = std::filesystem;
constexpr double kRate = 22050;

// The audio must be at kRate, since the generator is told that rate and has no other way to know
// it. Returning by value lets the signature outlive the generator, which is gone when the function
// ends.
Signature fingerprintOf(const std::vector<float>& audio, LandmarkDensity density = kQueryDensity) {
    SignatureGenerator generator(kRate, density);
    generator.append(audio.data(), audio.size());
    return generator.signature();
}

// Played `speed` times as fast, pitch with tempo (linear interpolation).
std::vector<float> faster(const std::vector<float>& audio, double speed) {
    // Stopping short of the last sample keeps audio[j + 1] inside the input. With 101 samples at
    // speed 1.25 there are 80 outputs; the last reads position 98.75, between samples 98 and 99.
    std::vector<float> out(static_cast<std::size_t>((audio.size() - 1) / speed));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double at = i * speed;
        const auto j = static_cast<std::size_t>(at);
        out[i] = static_cast<float>(audio[j] + (at - j) * (audio[j + 1] - audio[j]));
    }
    return out;
}

// Nothing is clamped here: from + seconds must lie within the audio, or the iterators run past its
// end.
std::vector<float> stretch(const std::vector<float>& audio, double from, double seconds) {
    const auto first = audio.begin() + static_cast<std::ptrdiff_t>(from * kRate);
    return {first, first + static_cast<std::ptrdiff_t>(seconds * kRate)};
}

struct Catalogue {
    std::vector<std::vector<float>> songs;
    // There is no earlier index to start from, so add() is the only source of tracks. As a member
    // initializer this runs before the constructor's body, which already needs the builder.
    CatalogueIndexBuilder builder{"/music", nullptr, [](const CatalogueTrack&) { return true; }};

    explicit Catalogue(int count) {
        for (int t = 0; t < count; ++t) {
            // A seed for each song makes them differ and yet be the same on every run. Song t is
            // also track t with the path /music/t.flac, which the tests use to tell which song was
            // found.
            songs.push_back(melody(kRate, 40, 100 + t));
            const Signature reference = fingerprintOf(songs.back(), kReferenceDensity);
            CatalogueTrack track;
            track.path = "/music/" + std::to_string(t) + ".flac";
            // Rounded up, so that a last, partly filled frame still counts towards the track's
            // length.
            builder.add(track, static_cast<std::uint32_t>(std::ceil(reference.duration * kFramesPerSecond)),
                        reference.landmarks);
        }
    }
};

TEST(CatalogueIndexTest, MatchesAtTheQuerysSpeedAndUpToThreePercentOff) {
    Catalogue catalogue(6);
    const auto index = catalogue.builder.build();
    for (double speed : {1.0, 0.97, 0.985, 1.018, 1.03}) {
        SCOPED_TRACE(speed);
        const auto found = index->match(fingerprintOf(faster(stretch(catalogue.songs[4], 12.3, 10.5), speed)));
        ASSERT_TRUE(found);
        EXPECT_EQ(index->tracks()[found->track].path, "/music/4.flac");
        // The tolerance is smaller than the step of 0.015 from 1.0 to 0.985, so an index that
        // answered 1.0 for every query would fail.
        EXPECT_NEAR(found->speed, speed, 0.013);
        // The excerpt is cut before it is sped up, so it starts at the same place in the song
        // whatever the speed, and the expected offset stays at 12.3 s.
        EXPECT_NEAR(found->offsetFrames, 12.3 * kFramesPerSecond, 3);
        EXPECT_GE(found->significance, kMinimumSignificance);
    }
    // Music from elsewhere: at best a chance alignment, far from significant.
    for (unsigned seed : {7u, 8u, 9u}) {
        const Signature stranger = fingerprintOf(melody(kRate, 10, seed));
        EXPECT_FALSE(index->match(stranger));
        // bestTrack() may offer a candidate that match() turned down, so having one is no failure;
        // only its significance is bounded.
        const auto best = index->bestTrack(stranger);
        if (best) {
            EXPECT_LT(best->significance, kMinimumSignificance);
        }
    }
}

// Two songs over one loop, each with a tune of its own on top.
std::vector<float> overLoop(const std::vector<float>& loop, unsigned tuneSeed, double seconds) {
    // The loop starts again every loop.size() samples: 2.4 s of it repeats between 16 and 17 times
    // in a 40 s song. Two songs over one loop therefore agree in it at every position and differ
    // in their tunes.
    std::vector<float> song = melody(kRate, seconds, tuneSeed);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = 0.9f * song[i] + 0.4f * loop[i % loop.size()];
    return song;
}

std::vector<float> withNoise(std::vector<float> audio, float level, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, level);
    for (float& v : audio) v += noise(rng);
    return audio;
}

TEST(CatalogueIndexTest, TheTracksOwnAudioTellsASongThatSharesItsLoopFromTheSongItself) {
    // A catalogue of one song, on disk, as the music folder holds it: the
    // search space is small, so a song that shares its loop lines up far past
    // what chance and shared material reach in a large catalogue.
    testing::TempDir dir;
    const std::vector<float> loop = melody(kRate, 2.4, 500);
    const std::vector<float> song = overLoop(loop, 1, 40), other = overLoop(loop, 2, 40);
    const fs::path file = dir / "song.wav";
    writeWav(file, song, static_cast<int>(kRate));
    const Signature reference = fingerprintOf(song, kReferenceDensity);
    CatalogueIndexBuilder builder(dir.path(), nullptr, [](const CatalogueTrack&) { return true; });
    CatalogueTrack track;
    track.path = file.string();
    // Size and modification time tie the track to the file as it was when indexed. The end of this
    // test changes the time alone, and the audio is then no longer used.
    track.size = fs::file_size(file);
    track.modified =
        std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(file).time_since_epoch()).count();
    builder.add(track, static_cast<std::uint32_t>(std::ceil(reference.duration * kFramesPerSecond)),
                reference.landmarks);
    const auto index = builder.build();

    const Signature stranger = fingerprintOf(stretch(other, 14.1, 12));
    const auto best = index->bestTrack(stranger);
    ASSERT_TRUE(best);
    // This has to hold for the rest to mean anything: the landmarks alone speak strongly for the
    // wrong song, so the empty match() below can't be put down to a low significance.
    EXPECT_GE(best->significance, kSelfEvidentSignificance);
    const Hearing heard = hearCandidate(stranger, *best, index->tracks()[0]);
    EXPECT_TRUE(refutes(heard)) << heard.low << "-" << heard.high << " of " << heard.audible;
    EXPECT_FALSE(index->match(stranger));

    // The song itself, also short and under noise, and played a little fast.
    for (const auto& [seconds, noise, speed] :
         {std::tuple{12.0, 0.0f, 1.0}, std::tuple{3.0, 0.15f, 1.0}, std::tuple{5.0, 0.1f, 1.02}}) {
        SCOPED_TRACE(seconds);
        // Takes slightly more of the song than the query needs, because speeding up shortens it:
        // for 5 s at 1.02 it cuts 5.2 s, which leaves about 5.1 s.
        const Signature query =
            fingerprintOf(faster(withNoise(stretch(song, 20.3, seconds * speed + 0.1), noise, 9), speed));
        const auto found = index->match(query);
        ASSERT_TRUE(found);
        const Hearing own = hearCandidate(query, *found, index->tracks()[0]);
        EXPECT_TRUE(confirms(own)) << own.low << "-" << own.high << " of " << own.audible;
    }

    // Once the file is not the one indexed, its audio is not heard.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_FALSE(hearCandidate(stranger, *best, index->tracks()[0]).heard);
}

TEST(CatalogueIndexTest, TheWrittenFileHoldsWhatTheBuiltIndexHoldsAndDamageIsRefused) {
    testing::TempDir dir;
    Catalogue catalogue(3);
    const auto built = catalogue.builder.build();
    const auto written = catalogue.builder.write(dir / "index.idx");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->postingCount(), built->postingCount());
    EXPECT_EQ(written->byteSize(), fs::file_size(dir / "index.idx"));
    EXPECT_EQ(written->byteSize(), built->byteSize());
    std::mt19937 rng(1);
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t hash = rng() & ((1u << kHashBits) - 1);
        const auto a = built->postings(hash), b = written->postings(hash);
        // With both end iterators std::equal compares the lengths too, so a posting missing at the
        // end of either list fails here.
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << hash;
    }
    const Signature query = fingerprintOf(stretch(catalogue.songs[1], 5, 8));
    EXPECT_EQ(written->match(query)->track, 1u);

    // A rebuild without track 0 keeps the others' postings where they were.
    CatalogueIndexBuilder rebuild("/music", written, [](const CatalogueTrack& t) { return t.path != "/music/0.flac"; });
    // This replaces the file that `written` was loaded from, while `written` is both the base of
    // the rebuild and read again below. An index in use must survive the replacement of its file.
    const auto smaller = rebuild.write(dir / "index.idx");
    ASSERT_EQ(smaller->tracks().size(), 2u);
    EXPECT_LT(smaller->postingCount(), written->postingCount());
    // Track numbers may shift once track 0 is gone, so the song is recognised by its path.
    EXPECT_EQ(smaller->tracks()[smaller->match(query)->track].path, "/music/1.flac");

    // Truncated, or a block table that points elsewhere: not an index.
    const std::string bytes = [&] {
        std::ifstream in(dir / "index.idx", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto damaged = [&](std::string content) {
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and the file closed before load() opens it.
        std::ofstream(dir / "damaged.idx", std::ios::binary | std::ios::trunc) << content;
        return CatalogueIndex::load(dir / "damaged.idx");
    };
    // The undamaged copy must load, or the refusals below would prove nothing about the damage.
    EXPECT_TRUE(damaged(bytes));
    EXPECT_FALSE(damaged(bytes.substr(0, bytes.size() - 1)));
    std::string table = bytes;
    std::uint64_t tablesOffset = 0;
    // Ties the test to the file layout: the 8 bytes at offset 32 give the position of a table with
    // 8-byte entries. One bit of entry 100 is flipped, and as the file keeps its size, a check of
    // the length alone would not notice.
    std::memcpy(&tablesOffset, table.data() + 32, 8);
    table[tablesOffset + 8 * 100] ^= 0x40;
    EXPECT_FALSE(damaged(table));
}

// Large enough for the file to go out in many chunks.
CatalogueIndexBuilder bigCatalogue(std::shared_ptr<const CatalogueIndex> base = nullptr) {
    CatalogueIndexBuilder builder("/music", std::move(base), [](const CatalogueTrack&) { return true; });
    std::mt19937 rng(3);
    std::vector<Landmark> landmarks(1'000'000);
    for (int t = 0; t < 6; ++t) {
        // Puts 64 landmarks in each frame, in rising frame order: 1,000,000 of them fill frames 0
        // to 15,624, which gives the length of 15,625 passed to add().
        for (std::uint32_t i = 0; i < landmarks.size(); ++i)
            landmarks[i] = Landmark{static_cast<std::uint32_t>(rng()) & ((1u << kHashBits) - 1), i / 64};
        CatalogueTrack track;
        track.path = "/music/big" + std::to_string(t) + ".flac";
        builder.add(track, static_cast<std::uint32_t>(landmarks.size() / 64), landmarks);
    }
    return builder;
}

TEST(CatalogueIndexTest, AFileOfManyChunksHoldsEveryPostingAndAFailedWriteLeavesNothing) {
    testing::TempDir dir;
    const CatalogueIndexBuilder builder = bigCatalogue();
    const auto built = builder.build();
    const auto written = builder.write(dir / "index.idx");
    ASSERT_TRUE(written);
    // Guards the second half of the test: the index must be well over the 10 MB limit set there,
    // or the write would not fail midway.
    ASSERT_GT(written->byteSize(), 24u << 20);
    EXPECT_EQ(written->byteSize(), built->byteSize());
    for (std::uint32_t hash = 0; hash < (1u << kHashBits); hash += 997) {
        const auto a = built->postings(hash), b = written->postings(hash);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << hash;
    }

    // The file may not grow past 10 MB: the write fails midway, names the
    // file, and neither a partial index nor the temporary file is left.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it leaves the
    // write to fail with an error that the code can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process can't raise a hard limit again, and
    // the old value has to come back below.
    small.rlim_cur = 10u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    // The exception is caught so that the limit and the signal handler are restored before
    // anything is checked. If nothing is thrown, the message stays empty and the check for its
    // text fails.
    try {
        bigCatalogue(written).write(dir / "index.idx");
    } catch (const std::exception& error) {
        message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_NE(message.find("Could not write"), std::string::npos) << message;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"index.idx"});
    // Loaded afresh from disk, because `written` in memory would not show whether the file itself
    // came through the failed write.
    const auto kept = CatalogueIndex::load(dir / "index.idx");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->postingCount(), written->postingCount());
}

}  // namespace
}  // namespace karvona::identify_tests
