// Identification: the signature of a 12 s stretch of a working audio file
// (goal: at most 20 ms), a match against a catalogue of 10,000 tracks of
// four minutes (a synthetic index with one real track; goal: at most 10 ms),
// fingerprinting and indexing of catalogue audio without decoding (goal: at
// least 100× realtime on one core) and the index size per hour of audio (goal:
// at most 2 MB), the last two as counters.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/audio_file.h"
#include "common/temp_files.h"
#include "identify/catalogue_index.h"
#include "identify/signature.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvona;

// A scratch folder removed when the program ends.
karvona::testing::TempDir& scratch() {
    static karvona::testing::TempDir folder;
    return folder;
}

// Notes of random pitch and length over a bass line and percussion.
std::vector<float> music(double rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pitch(180, 2500), bass(45, 160);
    std::uniform_int_distribution<int> length(3, 12);
    std::normal_distribution<double> noise(0, 1);
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    std::size_t noteEnd = 0, noteStart = 0, bassStart = 0;
    double f = 440, fb = 80;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i >= noteEnd) {
            noteStart = i;
            noteEnd = i + static_cast<std::size_t>(length(rng) * 0.05 * rate);
            f = pitch(rng);
        }
        if (i - bassStart >= static_cast<std::size_t>(0.5 * rate)) {
            bassStart = i;
            fb = bass(rng);
        }
        const double t = (i - noteStart) / rate, tb = (i - bassStart) / rate;
        const double beat = std::fmod(i / rate, 0.25);
        out[i] = static_cast<float>(0.3 * std::exp(-3 * t) * (std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t)) +
                                    0.3 * std::exp(-2 * tb) * std::sin(2 * M_PI * fb * tb) +
                                    0.05 * std::exp(-beat * 60) * noise(rng));
    }
    return out;
}

// ---- signature of 12 s ------------------------------------------------------

const fs::path& workingAudio() {
    static const fs::path path = [] {
        const double rate = 48000;
        const auto mono = music(rate, 30, 1);
        std::vector<float> left(mono), right(mono);
        for (float& v : right) v *= 0.8f;
        AudioFileSettings settings;
        settings.sampleRate = rate;
        settings.channels = 2;
        settings.bitDepth = 16;
        settings.isFloat = false;
        settings.isBigEndian = false;
        const fs::path file = scratch().path() / "working.caf";
        auto writer = AudioFileWriter::open(file, settings);
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(rate, 2), {left.data(), right.data()},
                                          static_cast<std::uint32_t>(mono.size())));
        writer->close();
        return file;
    }();
    return path;
}

// makeSignature as the identify request runs it: read, mix down, fingerprint.
void BM_SignatureOf12Seconds(benchmark::State& state) {
    const fs::path& file = workingAudio();
    const Json range{{"start", 8.5}, {"end", 25}};
    std::size_t landmarks = 0;
    for (auto _ : state) {
        Signature signature = makeSignature(file, range);
        landmarks = signature.landmarks.size();
        benchmark::DoNotOptimize(signature);
    }
    state.counters["landmarks"] = static_cast<double>(landmarks);
}
BENCHMARK(BM_SignatureOf12Seconds)->Unit(benchmark::kMillisecond);

// ---- a match at 10,000 tracks ------------------------------------------------

constexpr std::size_t kTracks = 10'000;
constexpr double kTrackSeconds = 240;
constexpr std::size_t kRealTrack = 7'321;

struct Catalogue {
    std::shared_ptr<const CatalogueIndex> index;
    Signature query;
};

// Random landmarks at the catalogue's own density for every track but one,
// which holds the real fingerprint of music the query is a stretch of.
const Catalogue& catalogue() {
    static const Catalogue made = [] {
        const double rate = 44100;
        const auto audio = music(rate, kTrackSeconds, 7);
        SignatureGenerator reference(rate, kReferenceDensity);
        reference.append(audio.data(), audio.size());
        const Signature real = reference.signature();
        const double perFrame = real.landmarks.size() / (kTrackSeconds * kFramesPerSecond);

        CatalogueIndexBuilder builder("/bench", nullptr, [](const CatalogueTrack&) { return true; });
        std::mt19937 rng(3);
        std::uniform_int_distribution<std::uint32_t> hash(0, (1u << kHashBits) - 1);
        const auto frames = static_cast<std::uint32_t>(kTrackSeconds * kFramesPerSecond);
        const auto perTrack = static_cast<std::size_t>(perFrame * frames);
        std::vector<Landmark> landmarks(perTrack);
        for (std::size_t t = 0; t < kTracks; ++t) {
            CatalogueTrack track;
            track.path = "/bench/" + std::to_string(t) + ".flac";
            if (t == kRealTrack) {
                builder.add(track, frames, real.landmarks);
                continue;
            }
            for (std::size_t i = 0; i < perTrack; ++i)
                landmarks[i] = Landmark{hash(rng), static_cast<std::uint32_t>(i * frames / perTrack)};
            builder.add(track, frames, landmarks);
        }
        Catalogue result;
        result.index = builder.build();
        const auto excerpt = music(44100, kTrackSeconds, 7);
        const std::size_t from = static_cast<std::size_t>(100.3 * 44100);
        SignatureGenerator q(44100);
        q.append(excerpt.data() + from, static_cast<std::size_t>(12 * 44100));
        result.query = q.signature();
        return result;
    }();
    return made;
}

void BM_MatchAt10000Tracks(benchmark::State& state) {
    const Catalogue& c = catalogue();
    bool found = false;
    for (auto _ : state) {
        auto match = c.index->match(c.query);
        found = match && match->track == kRealTrack;
        benchmark::DoNotOptimize(match);
    }
    if (!found) state.SkipWithError("the real track was not found");
    state.counters["postings"] = static_cast<double>(c.index->postingCount());
    state.counters["query landmarks"] = static_cast<double>(c.query.landmarks.size());
}
BENCHMARK(BM_MatchAt10000Tracks)->Unit(benchmark::kMillisecond);

// ---- indexing -------------------------------------------------------------

// Ten minutes of decoded catalogue audio fingerprinted and put into an index;
// "realtime" is audio seconds per second of one core.
void BM_IndexingTenMinutes(benchmark::State& state) {
    const double rate = 44100, seconds = 600;
    const auto audio = music(rate, seconds, 11);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        CatalogueIndexBuilder builder("/bench", nullptr, [](const CatalogueTrack&) { return true; });
        SignatureGenerator generator(rate, kReferenceDensity);
        for (std::size_t at = 0; at < audio.size(); at += 4096)
            generator.append(audio.data() + at, std::min<std::size_t>(4096, audio.size() - at));
        const Signature& signature = generator.signature();
        CatalogueTrack track;
        track.path = "/bench/track.flac";
        builder.add(track, static_cast<std::uint32_t>(std::ceil(signature.duration * kFramesPerSecond)),
                    signature.landmarks);
        auto index = builder.build();
        bytes = index->postingCount() * 5;
        benchmark::DoNotOptimize(index);
    }
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    // Postings only: the block table (64 KiB) and the track records come on top, once.
    state.counters["MB per hour"] = bytes / 1e6 * 3600 / seconds;
}
BENCHMARK(BM_IndexingTenMinutes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
