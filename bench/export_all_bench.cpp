// Exporting every track of a recording: ten 4-minute tracks of one 40-minute
// 48 kHz stereo recording to MP3 at 128 kbit/s, one after another (a pool of
// one, track by track) and on the export's own pool (one job per core, at most
// 8, the tracks cut into pieces). The summary gives the speed-up of the pool
// over one after another, against the target of 0.7 × the pool's size, with
// the number of cores the machine has. The two alternate over three runs
// (medians), and the files of the pool must be byte for byte those of one
// after another.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "audio/pcm_file_writer.h"
#include "common/uuid.h"
#include "export/batch_export.h"
#include "bench/alternate.h"
#include "bench_library.h"

namespace {

using namespace karvona;

constexpr int kTracks = 10;
constexpr int kTrackSeconds = 240;

struct Scratch {
    std::filesystem::path dir;
    std::shared_ptr<RecordingLibrary> library;
    std::string id;
};
Scratch* scratch = nullptr;

// Forty minutes of a chord whose notes change every few seconds, with a
// little deterministic noise: something for the encoder to work on.
std::string addLongRecording() {
    const std::string id = newUUID();
    auto writer = PCMFileWriter::create(scratch->library->captureAudioURL(id), AudioExportFormat::wav());
    std::vector<float> left(48000), right(48000);
    std::uint32_t noise = 12345;
    for (int second = 0; second < kTracks * kTrackSeconds; ++second) {
        const double root = 110.0 * std::pow(2.0, (second / 5 % 12) / 12.0);
        for (int i = 0; i < 48000; ++i) {
            const double t = second + i / 48000.0;
            noise = noise * 1664525u + 1013904223u;
            const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.04;
            left[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * root * t) +
                                         0.12 * std::sin(2 * M_PI * root * 1.5 * t) + hiss);
            right[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * root * 1.25 * t) +
                                          0.1 * std::sin(2 * M_PI * root * 2 * t) - hiss);
        }
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(48000, 2), {left.data(), right.data()}, 48000));
    }
    writer->finish();
    scratch->library->writeMetadata(Json{{"id", id}, {"title", "Bench"}, {"tags", {{"artist", "Bench"}}}});
    return id;
}

std::vector<BatchTrack> tenTracks() {
    std::vector<BatchTrack> tracks;
    for (int i = 0; i < kTracks; ++i)
        tracks.push_back({Json{{"start", i * kTrackSeconds},
                               {"end", (i + 1) * kTrackSeconds},
                               {"anchor", i * kTrackSeconds},
                               {"name", "Part " + std::to_string(i + 1)}},
                          std::to_string(i + 1) + ".mp3"});
    return tracks;
}

// One batch on `jobs` jobs into its own folder; seconds, or -1 when a track
// is missing.
double exportAll(unsigned jobs, const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto control = std::make_shared<ExportCancellation>();
    BatchExport batch(scratch->library, scratch->id, AudioExportFormat::mp3(128000), folder, tenTracks(),
                      CollisionChoice::Replace, control);
    const auto start = std::chrono::steady_clock::now();
    batch.run(jobs);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return batch.summary()["exported"] == kTracks ? elapsed : -1;
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool sameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
    for (const auto& track : tenTracks())
        if (bytesOf(a / track.fileName) != bytesOf(b / track.fileName)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bench::ScratchLibrary folder("karvona-export-all-bench");
    Scratch data;
    scratch = &data;
    data.dir = folder.dir;
    data.library = folder.library;
    data.id = addLongRecording();

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned pool = batchJobs(kTracks);
    std::vector<double> one, many;
    bool complete = true, same = true;
    for (int run = 0; run < 3 && complete; ++run) {
        const auto alone = data.dir / "one", together = data.dir / "pool";
        auto serial = [&] { one.push_back(exportAll(1, alone)); };
        auto pooled = [&] { many.push_back(exportAll(pool, together)); };
        alternately(run, serial, pooled);
        complete = one.back() > 0 && many.back() > 0;
        same = same && complete && sameFiles(alone, together);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    int status = 0;
    if (!complete) {
        std::printf("\nNot every track was exported: NOT MET\n");
        status = 1;
    } else if (pool > 1) {
        const double speedUp = median(one) / median(many);
        const bool met = speedUp >= 0.7 * pool && same;
        std::printf(
            "\n%d tracks of %d minutes to MP3 128 kbit/s on %u cores (medians of 3 alternating runs): one after "
            "another %.1f s, %u at a time (in pieces) %.1f s: %.2fx faster (target %.2fx = 0.7 x %u: %s); the "
            "files %s\n",
            kTracks, kTrackSeconds / 60, cores, median(one), pool, median(many), speedUp, 0.7 * pool, pool,
            met ? "met" : "NOT MET", same ? "byte for byte the same" : "DIFFER");
        status = met ? 0 : 1;
    } else {
        std::printf("\nOne core only: the pool exports one track at a time.\n");
    }
    benchmark::Shutdown();
    scratch = nullptr;
    data.library.reset();
    return status;
}
