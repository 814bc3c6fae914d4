// makeMetadata over a two-hour recording against a plain libsndfile read of
// the same file (goal: at least 0.8 of its speed), and listRecordings over a
// library of 10,000 recordings (goal: under 300 ms on one core). The list is
// measured with documents of several envelope lengths, since parsing the
// documents is most of its work.

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/pcm_file_writer.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/recording_library.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using karvona::Json;
using karvona::LibraryEnvironment;
using karvona::RecordingLibrary;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kTwoHoursFrames = 2LL * 3600 * kRate;

// A scratch folder removed when the program ends.
karvona::testing::TempDir& scratch() {
    static karvona::testing::TempDir folder;
    return folder;
}

RecordingLibrary makeLibrary(const fs::path& root) {
    return RecordingLibrary(LibraryEnvironment{root, nullptr, nullptr, [] { return 0.0; }});
}

// ---- makeMetadata -----------------------------------------------------------

struct TwoHourRecording {
    fs::path root;
    std::string id;
    fs::path audio;
};

// The working audio as the capture writes it: CAF, 16-bit little-endian PCM,
// here a quiet tone with some noise.
const TwoHourRecording& twoHourRecording() {
    static const TwoHourRecording recording = [] {
        TwoHourRecording r;
        r.root = scratch().path() / "long";
        fs::create_directories(r.root);
        r.id = karvona::newUUID();
        r.audio = r.root / (r.id + ".caf");
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = kChannels;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        SNDFILE* file = sf_open(r.audio.c_str(), SFM_WRITE, &info);
        if (!file) throw std::runtime_error(sf_strerror(nullptr));
        std::vector<float> block(static_cast<std::size_t>(kRate) * kChannels);
        std::minstd_rand random(7);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        for (std::int64_t second = 0; second < kTwoHoursFrames / kRate; ++second) {
            for (int i = 0; i < kRate; ++i) {
                float tone = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * (second + i / double(kRate))));
                block[static_cast<std::size_t>(i) * 2] = tone + noise(random);
                block[static_cast<std::size_t>(i) * 2 + 1] = tone - noise(random);
            }
            sf_writef_float(file, block.data(), kRate);
        }
        sf_close(file);
        return r;
    }();
    return recording;
}

// Reads the whole file as float with libsndfile alone; returns a checksum so
// the read is not optimised away.
double plainRead(const fs::path& path, sf_count_t blockFrames) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error(sf_strerror(nullptr));
    std::vector<float> block(static_cast<std::size_t>(blockFrames) * info.channels);
    double sum = 0;
    sf_count_t got;
    while ((got = sf_readf_float(file, block.data(), blockFrames)) > 0) sum += block[0];
    sf_close(file);
    return sum;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration times a plain read in 64 Ki-frame blocks, a plain read in
// the envelope's 960-frame chunks, and makeMetadata; the counters give
// makeMetadata's speed as a fraction of each plain read's.
void BM_MakeMetadataTwoHours(benchmark::State& state) {
    const auto& recording = twoHourRecording();
    const RecordingLibrary library = makeLibrary(recording.root);
    karvona::AudioStats stats;
    stats.frames = kTwoHoursFrames;
    stats.peak = 0.21f;
    benchmark::DoNotOptimize(plainRead(recording.audio, 65536));  // page cache warm

    double plainLarge = 0, plainChunked = 0, make = 0;
    std::size_t envelope = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plainRead(recording.audio, 65536));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plainRead(recording.audio, 960));
        auto t2 = std::chrono::steady_clock::now();
        Json document = library.makeMetadata(recording.id, "Long", stats, 0);
        auto t3 = std::chrono::steady_clock::now();
        envelope = document["envelope"].size();
        plainLarge += seconds(t1 - t0);
        plainChunked += seconds(t2 - t1);
        make += seconds(t3 - t2);
        state.SetIterationTime(seconds(t3 - t2));
    }
    state.counters["ratio_vs_plain_read_64k"] = plainLarge / make;
    state.counters["ratio_vs_plain_read_960"] = plainChunked / make;
    state.counters["plain_read_64k_s"] = plainLarge / static_cast<double>(state.iterations());
    state.counters["envelope_entries"] = static_cast<double>(envelope);
    state.SetBytesProcessed(state.iterations() * kTwoHoursFrames * kChannels * 2);
}
BENCHMARK(BM_MakeMetadataTwoHours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- listRecordings ---------------------------------------------------------

// 10,000 saved recordings whose documents carry envelopes of the given length
// (50 entries per second of audio; 0 is a start document's).
const fs::path& libraryOf10000(int envelopeEntries) {
    static std::map<int, fs::path> roots;
    auto found = roots.find(envelopeEntries);
    if (found != roots.end()) return found->second;

    const fs::path root = scratch().path() / ("list-" + std::to_string(envelopeEntries));
    fs::create_directories(root);
    std::minstd_rand random(11);
    // Plain writes: the setup need not pay for a flush per document.
    auto write = [](const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    };
    std::uniform_real_distribution<double> level(0, 0.3);
    for (int i = 0; i < 10000; ++i) {
        const std::string id = karvona::newUUID();
        Json envelope = Json::array();
        for (int e = 0; e < envelopeEntries; ++e) envelope.push_back(level(random));
        const double duration = envelopeEntries / 50.0;
        const Json document = {{"id", id},
                               {"title", "Browser recording " + std::to_string(i)},
                               {"created", 1.7e12 + i * 1000.5},
                               {"state", "saved"},
                               {"sampleRate", 48000.0},
                               {"channels", 2},
                               {"frames", static_cast<std::int64_t>(duration * 48000)},
                               {"duration", duration},
                               {"envelope", envelope},
                               {"originalMime", "audio/wav"},
                               {"note", "Saved"},
                               {"tags", {{"artist", "Someone"}, {"album", "Something"}}}};
        write(root / (id + ".json"), karvona::compactJSON(document));
        write(root / (id + ".caf"), "caf");
    }
    return roots.emplace(envelopeEntries, root).first->second;
}

void BM_ListRecordings10000(benchmark::State& state) {
    const auto& root = libraryOf10000(static_cast<int>(state.range(0)));
    const RecordingLibrary library = makeLibrary(root);
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".json") bytes += entry.file_size();
    std::size_t listed = 0;
    for (auto _ : state) listed = library.listRecordings().size();
    state.counters["recordings"] = static_cast<double>(listed);
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Envelopes of 0 s, 10 s and 3 minutes of audio.
BENCHMARK(BM_ListRecordings10000)->Arg(0)->Arg(500)->Arg(9000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
