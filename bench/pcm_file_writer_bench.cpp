// Cost of writing the working audio: 48 kHz stereo arriving in 10 ms buffers.
// "core_percent" is the share of one core that keeping up with real time takes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "audio/audio_file.h"
#include "audio/pcm_file_writer.h"
#include "audio/sample_buffer.h"
#include "common/temp_files.h"
#include "audio/audio_export_format.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using namespace karvona;

constexpr double kRate = 48000;
constexpr std::uint32_t kFrames = 480;
constexpr std::int64_t kBuffersPerFile = 6000;  // a minute, then a fresh file

using Scratch = testing::TempDir;

std::vector<std::vector<float>> tone() {
    std::vector<std::vector<float>> channels(2, std::vector<float>(kFrames));
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        channels[0][i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
        channels[1][i] = 0.3f * std::cos(0.03f * static_cast<float>(i));
    }
    return channels;
}

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per second of audio, in percent. The measured span includes
// opening a file a minute, as a recording does.
void reportCorePercent(benchmark::State& state, double cpuSeconds) {
    const double audioSeconds = static_cast<double>(state.iterations()) * kFrames / kRate;
    state.counters["core_percent"] = 100.0 * cpuSeconds / audioSeconds;
}

// The file layer alone, with and without rewriting the header after each buffer.
void BM_StagingCAF(benchmark::State& state) {
    Scratch scratch;
    AudioFileWriter::Options options;
    options.keepHeaderCurrent = state.range(0) != 0;
    const auto settings = AudioExportFormat::wav().audioFileSettings(2, kRate);
    auto channels = tone();
    const PCMBuffer buffer =
        PCMBuffer::wrapping(AudioFormat::standard(kRate, 2), {channels[0].data(), channels[1].data()}, kFrames);
    std::unique_ptr<AudioFileWriter> file;
    std::int64_t written = 0;
    const double start = threadCPUSeconds();
    for (auto _ : state) {
        if (written++ % kBuffersPerFile == 0)
            file = AudioFileWriter::open(scratch.path() / "bench.caf", settings, options);
        file->write(buffer);
    }
    reportCorePercent(state, threadCPUSeconds() - start);
}
BENCHMARK(BM_StagingCAF)->ArgName("keepHeaderCurrent")->Arg(0)->Arg(1);

// The whole capture path: wrap a sample buffer, write, scan the samples.
void BM_PCMFileWriterAppend(benchmark::State& state) {
    Scratch scratch;
    // Staging files go into the scratch folder for this run only.
    testing::ScopedEnvironment staging("TMPDIR", scratch.path().string());
    const SampleBuffer captured(AudioFormat::standard(kRate, 2), tone());
    std::unique_ptr<PCMFileWriter> writer;
    std::int64_t written = 0;
    const double start = threadCPUSeconds();
    for (auto _ : state) {
        if (written++ % kBuffersPerFile == 0)
            writer = PCMFileWriter::create(scratch.path() / "rec.caf", AudioExportFormat::wav());
        writer->append(captured);
    }
    reportCorePercent(state, threadCPUSeconds() - start);
    writer.reset();
}
BENCHMARK(BM_PCMFileWriterAppend);

}  // namespace

BENCHMARK_MAIN();
