// Exports of one 10-minute 48 kHz stereo range against the command-line
// encoders with the same settings: `lame -b K --cbr -q 3 -m s --nores -t` and
// `ffmpeg -c:a aac -b:a 128k`. "x_realtime" is audio seconds per wall second;
// the summary at the end gives in-process ÷ command line. Memory: the export's
// growth of this process's peak RSS ("rss_growth_MiB", also for a 1-minute
// range: the goal is that it does not grow with the length, by less than
// 1 MiB from one minute to ten) and the command line's own peak RSS
// ("peak_rss_MiB"). KARVONA_BENCH_EXPORT_LONG=1 adds a two-hour M4A range.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/process_memory.h"
#include "audio/audio_file.h"
#include "audio/pcm_file_writer.h"
#include "common/uuid.h"
#include "audio/audio_export_format.h"
#include "export/export_pipeline.h"
#include "library/recording_library.h"
#include "library/trash.h"
#include "bench_library.h"

extern char** environ;

namespace {

using namespace karvona;

constexpr double kRate = 48000;

struct Scratch {
    std::filesystem::path dir;
    std::shared_ptr<RecordingLibrary> library;
    std::map<int, std::string> recordings;           // seconds → recording id
    std::map<int, std::filesystem::path> wavCopies;  // seconds → the same audio as WAV, for the command lines
    std::map<std::string, double> realtime;          // benchmark name → x_realtime
    std::map<std::string, double> growth;            // benchmark name → rss_growth_MiB
};
Scratch* scratch = nullptr;

// Tones over noise in 1-second blocks, so the encoders see music-like input.
std::string addRecording(int seconds) {
    const std::string id = newUUID();
    auto writer = PCMFileWriter::create(scratch->library->captureAudioURL(id), AudioExportFormat::wav());
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<std::vector<float>> block(2, std::vector<float>(48000));
    for (int s = 0; s < seconds; ++s) {
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < 48000; ++i) {
                const double t = s + i / kRate;
                const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.13 * t);
                block[c][i] = static_cast<float>(swell * (0.3 * std::sin(2 * M_PI * (196.0 + 50 * c) * t) +
                                                          0.1 * std::sin(2 * M_PI * (1320.0 + 7 * s) * t))) +
                              noise(rng);
            }
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(kRate, 2), {block[0].data(), block[1].data()}, 48000));
    }
    writer->finish();
    scratch->library->writeMetadata(Json{{"id", id}, {"title", "Bench"}, {"tags", {{"artist", "Bench"}}}});
    return id;
}

// Lets VmHWM restart from the current RSS.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The summary's key of a run: kind/kbps/seconds.
std::string key(const std::string& kind, const benchmark::State& state) {
    return kind + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1));
}

void runExport(benchmark::State& state, const AudioExportFormat& format, const char* extension) {
    const int length = static_cast<int>(state.range(1));
    const std::string& id = scratch->recordings.at(length);
    const auto destination = scratch->dir / (std::string("export.") + extension);
    ExportCancellation control;
    double wall = 0;
    std::int64_t growth = 0;
    for (auto _ : state) {
        resetPeakRSS();
        const std::int64_t before = statusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        exportTrack(
            *scratch->library, id, nullptr, format, false, destination, [&] { return control.isCancelled(); },
            [&](double v) { control.reportProgress(v); }, nullptr);
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed);
        wall += elapsed;
        growth = std::max(growth, statusKiB("VmHWM:") - before);
    }
    const double x = length * static_cast<double>(state.iterations()) / wall;
    state.counters["x_realtime"] = x;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
    scratch->realtime[key(extension, state)] = x;
    scratch->growth[key(extension, state)] = static_cast<double>(growth) / 1024.0;
}

void BM_ExportMP3(benchmark::State& state) { runExport(state, AudioExportFormat::mp3(state.range(0) * 1000), "mp3"); }
void BM_ExportM4A(benchmark::State& state) { runExport(state, AudioExportFormat::aac(state.range(0) * 1000), "m4a"); }

// Runs a program with its output discarded; returns its peak RSS in KiB.
long runQuietly(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void runCommandLine(benchmark::State& state,
                    const std::function<std::vector<std::string>(const std::string& in, const std::string& out)>& argv,
                    const char* program, const char* extension) {
    if (::access(program, X_OK) != 0) {
        state.SkipWithError((std::string(program) + " is not installed").c_str());
        return;
    }
    const int length = static_cast<int>(state.range(1));
    const auto in = scratch->wavCopies.at(length).string();
    const auto out = (scratch->dir / (std::string("cli.") + extension)).string();
    double wall = 0;
    long peak = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long rss = runQuietly(argv(in, out));
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        if (rss < 0) {
            state.SkipWithError((std::string(program) + " failed").c_str());
            return;
        }
        state.SetIterationTime(elapsed);
        wall += elapsed;
        peak = std::max(peak, rss);
    }
    const double x = length * static_cast<double>(state.iterations()) / wall;
    state.counters["x_realtime"] = x;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    scratch->realtime[key(std::string("cli.") + extension, state)] = x;
}

void BM_LameCommandLine(benchmark::State& state) {
    const std::string kbps = std::to_string(state.range(0));
    runCommandLine(
        state,
        [&](const std::string& in, const std::string& out) {
            return std::vector<std::string>{"/usr/bin/lame", "-b", kbps, "--cbr", "-q", "3", "-m", "s",
                                            "--nores",       "-t", in,   out};
        },
        "/usr/bin/lame", "mp3");
}

void BM_FFmpegAACCommandLine(benchmark::State& state) {
    const std::string rate = std::to_string(state.range(0)) + "k";
    runCommandLine(
        state,
        [&](const std::string& in, const std::string& out) {
            return std::vector<std::string>{
                "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-c:a", "aac", "-b:a", rate, out};
        },
        "/usr/bin/ffmpeg", "m4a");
}

// Arguments: kbit/s, range length in seconds.
BENCHMARK(BM_ExportMP3)
    ->Args({128, 600})
    ->Args({320, 600})
    ->Args({128, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_LameCommandLine)
    ->Args({128, 600})
    ->Args({320, 600})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_ExportM4A)
    ->Args({128, 600})
    ->Args({128, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

bool longRanges() {
    const char* value = std::getenv("KARVONA_BENCH_EXPORT_LONG");
    return value && std::string(value) == "1";
}
BENCHMARK(BM_FFmpegAACCommandLine)->Args({128, 600})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Memory that grows with the range: the growth of a 10-minute (or longer)
// export against a 1-minute one.
void printMemory(const char* label, const char* extension, int kbps) {
    const std::string base = std::string(extension) + "/" + std::to_string(kbps) + "/";
    auto shortOne = scratch->growth.find(base + "60");
    if (shortOne == scratch->growth.end()) return;
    for (int length : {600, 7200}) {
        auto longer = scratch->growth.find(base + std::to_string(length));
        if (longer == scratch->growth.end()) continue;
        const double more = longer->second - shortOne->second;
        std::printf("%-28s %5d min: %+.2f MiB against 1 min (goal under 1 MiB for 10 min: %s)\n", label, length / 60,
                    more,
                    length != 600 ? "n/a"
                    : more < 1.0  ? "met"
                                  : "NOT MET");
    }
}

void printRatio(const char* label, const std::string& ours, const std::string& theirs) {
    auto a = scratch->realtime.find(ours), b = scratch->realtime.find(theirs);
    if (a == scratch->realtime.end() || b == scratch->realtime.end()) return;
    std::printf("%-28s %6.1fx vs %6.1fx realtime: ratio %.2f\n", label, a->second, b->second, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bench::ScratchLibrary folder("karvona-export-bench");
    Scratch data;
    scratch = &data;
    data.dir = folder.dir;
    data.library = std::move(folder.library);
    // One export first, so that no measured run pays for the encoders' tables.
    std::vector<int> lengths{60, 600};
    if (longRanges()) {
        lengths.push_back(7200);
        benchmark::RegisterBenchmark(
            "BM_ExportM4A/128/7200",
            [](benchmark::State& state) { runExport(state, AudioExportFormat::aac(128000), "m4a"); })
            ->Args({128, 7200})
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    for (int length : lengths) {
        data.recordings[length] = addRecording(length);
        data.wavCopies[length] = data.dir / ("source-" + std::to_string(length) + ".wav");
        exportTrack(*data.library, data.recordings[length], nullptr, AudioExportFormat::wav(), false,
                    data.wavCopies[length], nullptr, nullptr, nullptr);
    }

    for (const auto& format : {AudioExportFormat::aac(128000), AudioExportFormat::mp3(128000)})
        exportTrack(*data.library, data.recordings[60], nullptr, format, false, data.dir / "warm-up", nullptr, nullptr,
                    nullptr);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nIn-process export ÷ command line (10-minute range):\n");
    printRatio("MP3 128 kbit/s vs lame", "mp3/128/600", "cli.mp3/128/600");
    printRatio("MP3 320 kbit/s vs lame", "mp3/320/600", "cli.mp3/320/600");
    printRatio("m4a 128 kbit/s vs ffmpeg", "m4a/128/600", "cli.m4a/128/600");
    std::printf("\nMemory growth with the range length:\n");
    printMemory("MP3 128 kbit/s", "mp3", 128);
    printMemory("m4a 128 kbit/s", "m4a", 128);
    benchmark::Shutdown();
    scratch = nullptr;
    data.library.reset();
    return 0;
}
