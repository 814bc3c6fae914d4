// Identification: the signature of a 12 s stretch of a working audio file
// (goal: at most 20 ms), matches of 10 s against catalogues of 10,000 and
// 100,000 tracks of four minutes (indexes of landmarks drawn from real music
// with one real track; goals: median at most 20 ms warm at the query's own
// speed, under 50 ms played 3 % fast and under 100 ms for music not in the
// catalogue; the large one is written to disk, goal: at the disk's own speed),
// fingerprinting and indexing of catalogue audio without decoding (goal: at
// least 100× realtime on one core) and the index size per hour of audio (goal:
// at most 2 MB), the last two as counters. KARVONA_BENCH_CATALOGUE (a
// folder) keeps the large catalogue's index file there and loads it in later
// runs instead of writing it again (no write figures then).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "common/temp_files.h"
#include "identify/audio_decoder.h"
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
        out[i] = static_cast<float>(
            0.3 * std::exp(-3 * t) * (std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t)) +
            0.3 * std::exp(-2 * tb) * std::sin(2 * M_PI * fb * tb) + 0.05 * std::exp(-beat * 60) * noise(rng));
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

// ---- matches at 10,000 and 100,000 tracks ---------------------------------

constexpr double kTrackSeconds = 240;
constexpr std::size_t kRealTrack = 7'321;

struct Catalogue {
    std::shared_ptr<const CatalogueIndex> index;
    // 10 s of the real track, the same played 3 % fast, and music from elsewhere.
    Signature query, fasterQuery, strangerQuery;
    double buildSeconds = 0;
    // Of the last and largest write, and of plain sequential writes of as
    // many bytes to the same disk in the same run.
    double writeMBPerSecond = 0, diskMBPerSecond = 0;
};

// xorshift64*: billions of draws, fast.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
};

double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

Signature queryOf(const std::vector<float>& audio, double rate, double from, double seconds) {
    SignatureGenerator generator(rate);
    generator.append(audio.data() + static_cast<std::size_t>(from * rate), static_cast<std::size_t>(seconds * rate));
    return generator.signature();
}

double sequentialWriteMBPerSecond(const fs::path& file, std::size_t bytes) {
    std::vector<char> chunk(8u << 20, 1);
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    for (std::size_t done = 0; done < bytes; done += chunk.size())
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("cannot write " + file.string());
    ::fdatasync(fd);
    ::close(fd);
    const double seconds = secondsSince(started);
    fs::remove(file);
    return bytes / 1e6 / seconds;
}

// Real music from Debian's game soundtracks (the accuracy suite's packages):
// its decoded audio, mono, or nothing when they are not installed.
struct RealTrack {
    double rate = 0;
    std::vector<float> audio;
};
std::vector<RealTrack> realMusic() {
    std::vector<fs::path> files;
    for (const char* folder : {"/usr/share/games/asc/music", "/usr/share/games/mu-cade/sounds/musics"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".mp3" || entry.path().extension() == ".ogg") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<RealTrack> tracks;
    for (const auto& file : files) {
        RealTrack track;
        decodeMusicFile(
            file, [&](double rate, const MusicTags&) { track.rate = rate; },
            [&](const float* samples, std::size_t count) {
                track.audio.insert(track.audio.end(), samples, samples + count);
                return true;
            });
        tracks.push_back(std::move(track));
    }
    return tracks;
}

// Every track but one holds landmarks made from the fingerprints of real
// music (anchor bins and pair shapes as common, and as unevenly so, as in
// music) at the catalogue's own density; one holds the real fingerprint of
// the music the queries are stretches of. Without the soundtracks, synthetic
// music stands in for both. Up to 25,000 tracks are built in memory; larger
// catalogues are written to a file in steps of 25,000 tracks, each step a new
// index from the last, as the indexing service does.
Catalogue makeCatalogue(std::size_t trackCount) {
    std::vector<RealTrack> real = realMusic();
    if (real.size() < 3) {
        std::fprintf(stderr,
                     "identify_bench: the game soundtracks (asc-music, mu-cade-data) are missing; the "
                     "catalogue is made of synthetic music\n");
        real.clear();
        for (unsigned seed : {7u, 100u, 101u, 102u, 103u, 999u})
            real.push_back(RealTrack{44100, music(44100, kTrackSeconds, seed)});
    }
    // The first track is the one in the catalogue that the queries come
    // from, the last the music from elsewhere; the others make the pool.
    const RealTrack& source = real.front();
    const RealTrack& elsewhere = real.back();
    const double rate = source.rate;
    const std::vector<float>& audio = source.audio;
    SignatureGenerator reference(rate, kReferenceDensity);
    reference.append(audio.data(), audio.size());
    const Signature realSignature = reference.signature();
    const double perFrame = realSignature.landmarks.size() / (audio.size() / rate * kFramesPerSecond);
    std::vector<std::uint32_t> pool;
    for (std::size_t r = 1; r + 1 < real.size(); ++r) {
        SignatureGenerator generator(real[r].rate, kReferenceDensity);
        generator.append(real[r].audio.data(), real[r].audio.size());
        for (const Landmark& landmark : generator.signature().landmarks) pool.push_back(landmark.hash);
    }

    constexpr std::size_t kStep = 25'000;
    const char* kept = std::getenv("KARVONA_BENCH_CATALOGUE");
    const bool keep = kept && kept[0] == '/' && trackCount > kStep;
    // The name says what the file holds: a change to how it is made needs a new name.
    const fs::path file = keep ? fs::path(kept) / ("identify-bench-" + std::to_string(trackCount) + "-1.idx")
                               : scratch().path() / "catalogue.idx";
    const auto frames = static_cast<std::uint32_t>(kTrackSeconds * kFramesPerSecond);
    const auto perTrack = static_cast<std::size_t>(perFrame * frames);
    std::vector<Landmark> landmarks(perTrack);
    Random random{0x9E3779B97F4A7C15ull};
    Catalogue result;
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<const CatalogueIndex> base = keep ? CatalogueIndex::load(file) : nullptr;
    // A run stopped while writing leaves fewer tracks.
    if (base && base->tracks().size() != trackCount) base = nullptr;
    for (std::size_t first = base ? trackCount : 0; first < trackCount; first += kStep) {
        CatalogueIndexBuilder builder("/bench", base, [](const CatalogueTrack&) { return true; });
        for (std::size_t t = first; t < std::min(trackCount, first + kStep); ++t) {
            CatalogueTrack track;
            track.path = "/bench/" + std::to_string(t) + ".flac";
            if (t == kRealTrack) {
                builder.add(track, static_cast<std::uint32_t>(std::ceil(audio.size() / rate * kFramesPerSecond)),
                            realSignature.landmarks);
                continue;
            }
            // The anchor's bin of one real landmark, the pair's shape of another:
            // drawn whole, the few tracks' hashes would make a catalogue
            // of far fewer distinct hashes than music has.
            for (std::size_t i = 0; i < perTrack; ++i) {
                const std::uint32_t anchor = pool[random.next() % pool.size()],
                                    shape = pool[random.next() % pool.size()];
                landmarks[i] = Landmark{(anchor & ~0x1FFFu) | (shape & 0x1FFFu),
                                        static_cast<std::uint32_t>(i * frames / perTrack)};
            }
            builder.add(track, frames, landmarks);
        }
        if (trackCount <= kStep) {
            base = builder.build();
            break;
        }
        const auto writing = std::chrono::steady_clock::now();
        base.reset();
        base = builder.write(file);
        result.writeMBPerSecond = base->byteSize() / 1e6 / secondsSince(writing);
    }
    result.buildSeconds = secondsSince(started);
    // The builder's memory back to the system, so that RSS shows what a
    // loaded index and its queries hold.
    ::malloc_trim(0);
    if (trackCount > kStep && result.writeMBPerSecond > 0)
        result.diskMBPerSecond = sequentialWriteMBPerSecond(scratch().path() / "disk.bin", base->byteSize());
    result.index = std::move(base);
    const double middle = std::floor(audio.size() / rate / 2);
    result.query = queryOf(audio, rate, middle + 0.3, 10);
    std::vector<float> faster(static_cast<std::size_t>(audio.size() / 1.03));
    for (std::size_t i = 0; i + 1 < faster.size(); ++i) {
        const double at = i * 1.03;
        const auto j = static_cast<std::size_t>(at);
        faster[i] = static_cast<float>(audio[j] + (at - j) * (audio[j + 1] - audio[j]));
    }
    result.fasterQuery = queryOf(faster, rate, (middle + 0.3) / 1.03, 10);
    result.strangerQuery =
        queryOf(elsewhere.audio, elsewhere.rate, std::floor(elsewhere.audio.size() / elsewhere.rate / 2), 10);
    return result;
}

double residentMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
    return 0;
}

const Catalogue& catalogue(std::size_t tracks) {
    static std::map<std::size_t, Catalogue> made;
    auto it = made.find(tracks);
    if (it == made.end()) it = made.emplace(tracks, makeCatalogue(tracks)).first;
    return it->second;
}

// range(0): tracks; range(1): 0 the real track, 1 the same 3 % fast, 2 music
// that is not in the catalogue (every speed is tried).
void BM_Match(benchmark::State& state) {
    const Catalogue& c = catalogue(static_cast<std::size_t>(state.range(0)));
    const int kind = static_cast<int>(state.range(1));
    const Signature& query = kind == 0 ? c.query : kind == 1 ? c.fasterQuery : c.strangerQuery;
    bool right = false;
    // The query at its own speed is the baseline of the other two, per size.
    static std::map<std::size_t, double> ownSpeedSeconds;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto match = c.index->match(query);
        right = kind == 2 ? !match : match && match->track == kRealTrack;
        benchmark::DoNotOptimize(match);
    }
    const double perQuery =
        secondsSince(started) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const auto size = static_cast<std::size_t>(state.range(0));
    // The goals at 100,000 tracks: under 50 ms played 3 % fast, under 100 ms
    // for music not in the catalogue.
    if (size >= 100'000 && kind > 0) {
        const double goal = kind == 1 ? 0.050 : 0.100;
        state.SetLabel(std::string(perQuery < goal ? "met" : "NOT MET") + " (goal under " +
                       std::to_string(static_cast<int>(goal * 1000)) + " ms)");
    }
    if (kind == 0)
        ownSpeedSeconds[size] = perQuery;
    else if (ownSpeedSeconds.count(size))
        state.counters["x own speed"] = perQuery / ownSpeedSeconds[size];
    if (const auto best = c.index->bestTrack(query)) {
        state.counters["aligned"] = best->alignedHashes;
        state.counters["significance"] = best->significance;
    }
    if (!right) state.SkipWithError(kind == 2 ? "music from elsewhere matched" : "the real track was not found");
    double hits = 0;
    for (const Landmark& landmark : query.landmarks) {
        const auto found = c.index->postings(landmark.hash).size();
        if (found <= c.index->commonHashCap()) hits += static_cast<double>(found);
    }
    state.counters["hits at own speed"] = hits;
    state.counters["query landmarks"] = static_cast<double>(query.landmarks.size());
    state.counters["postings"] = static_cast<double>(c.index->postingCount());
    state.counters["index GB"] = c.index->byteSize() / 1e9;
    state.counters["RSS MB"] = residentMegabytes("VmRSS:");
    state.counters["peak RSS MB"] = residentMegabytes("VmHWM:");
    state.counters["build s"] = c.buildSeconds;
    if (c.diskMBPerSecond > 0) {
        state.counters["write MB/s"] = c.writeMBPerSecond;
        state.counters["disk MB/s"] = c.diskMBPerSecond;
        state.counters["write/disk"] = c.writeMBPerSecond / c.diskMBPerSecond;
    }
}
BENCHMARK(BM_Match)
    ->ArgsProduct({{10'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Writes about 36 GB in all, and needs about 20 GB free in the scratch folder
// (TMPDIR) and 8 GB of memory for a few minutes; --benchmark_filter=BM_Match/
// leaves it out.
void BM_MatchLarge(benchmark::State& state) { BM_Match(state); }
BENCHMARK(BM_MatchLarge)
    ->ArgsProduct({{100'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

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
    state.counters["realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Postings only: the block table (64 KiB) and the track records come on top, once.
    state.counters["MB per hour"] = bytes / 1e6 * 3600 / seconds;
}
BENCHMARK(BM_IndexingTenMinutes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
