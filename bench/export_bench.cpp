// Exports of one 10-minute 48 kHz stereo range against the command-line
// encoders with the same settings: `lame -b K --cbr -q 3 -m s --nores -t`,
// `ffmpeg -c:a aac -b:a 128k` and `flac -5`. The speed comparisons alternate
// the two sides over several runs (KARVONA_BENCH_EXPORT_RUNS, default 5) and
// compare medians; each output is checked: the FLAC file decodes to the
// source's samples, the others last as long as the source. Goal: each at
// least 1.0x its command line. Memory: the export's growth of this
// process's peak RSS ("rss_growth_MiB", also for a 1-minute range: the goal
// is that it does not grow with the length, by less than 1 MiB from one
// minute to ten). KARVONA_BENCH_EXPORT_LONG=1 adds a two-hour M4A range.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
#include "bench/alternate.h"
#include "bench_library.h"

// Fills a scratch library with synthetic recordings, times in-process exports as benchmarks, then
// races the same kind of export against command-line encoders. main sets the global scratch first,
// because the benchmark functions and helpers find their recordings, WAV copies and result maps
// through it. runExport stores its figures under a key of extension, kbit/s and seconds, and
// printMemory looks them up once the benchmarks have run. compare records a missed goal in
// compareFailed, which decides the exit status of a completed run; the memory goal is only
// printed.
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
// Points to a local of main while the benchmarks and comparisons run, and is null before and
// after.
Scratch* scratch = nullptr;

// Tones over noise in 1-second blocks, so the encoders see music-like input.
std::string addRecording(int seconds) {
    const std::string id = newUUID();
    auto writer = PCMFileWriter::create(scratch->library->captureAudioURL(id), AudioExportFormat::wav());
    // A fixed seed gives the same noise for every recording and every start of the program, so
    // results can be compared.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<std::vector<float>> block(2, std::vector<float>(48000));
    for (int s = 0; s < seconds; ++s) {
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < 48000; ++i) {
                // Time counts from the start of the recording, not of the block, so the steady
                // tones continue without a jump from one second to the next.
                const double t = s + i / kRate;
                const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.13 * t);
                // The channels differ (196 and 246 Hz), and the higher tone rises by 7 Hz each
                // second. The tones peak at 0.4 before the noise, which leaves ample room below
                // full scale.
                block[c][i] = static_cast<float>(swell * (0.3 * std::sin(2 * M_PI * (196.0 + 50 * c) * t) +
                                                          0.1 * std::sin(2 * M_PI * (1320.0 + 7 * s) * t))) +
                              noise(rng);
            }
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(kRate, 2), {block[0].data(), block[1].data()}, 48000));
    }
    // The audio file is finished before the metadata that describes it is written.
    writer->finish();
    scratch->library->writeMetadata(Json{{"id", id}, {"title", "Bench"}, {"tags", {{"artist", "Bench"}}}});
    return id;
}

// Lets VmHWM restart from the current RSS.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The summary's key of a run: kind/kbps/seconds.
std::string key(const std::string& kind, const benchmark::State& state) {
    // For example "mp3/128/600". printMemory builds the same text by hand, so the two must change
    // together.
    return kind + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1));
}

// Exports the whole recording of the length in range(1), which main must have created: at() throws
// for any other length. The bit rate comes in through format; range(0) serves the key.
void runExport(benchmark::State& state, const AudioExportFormat& format, const char* extension) {
    const int length = static_cast<int>(state.range(1));
    const std::string& id = scratch->recordings.at(length);
    const auto destination = scratch->dir / (std::string("export.") + extension);
    ExportCancellation control;
    double wall = 0;
    std::int64_t growth = 0;
    for (auto _ : state) {
        // The peak is reset before the current RSS is read, so the difference taken after the
        // export is this export's own growth and not the mark of an earlier, larger one. Manual
        // timing keeps this bookkeeping out of the result.
        resetPeakRSS();
        const std::int64_t before = statusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        exportTrack(
            *scratch->library, id, nullptr, format, false, destination, [&] { return control.isCancelled(); },
            [&](double v) { control.reportProgress(v); }, nullptr);
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed);
        wall += elapsed;
        // The worst iteration counts, since a later one may reuse memory the first has already
        // claimed.
        growth = std::max(growth, statusKiB("VmHWM:") - before);
    }
    // Audio seconds exported per second of work: two exports of 600 s in 12 s together give 100.
    const double x = length * static_cast<double>(state.iterations()) / wall;
    state.counters["x_realtime"] = x;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
    scratch->realtime[key(extension, state)] = x;
    scratch->growth[key(extension, state)] = static_cast<double>(growth) / 1024.0;
}

// The argument is in kbit/s and the format takes bit/s: 128 becomes 128000.
void BM_ExportMP3(benchmark::State& state) { runExport(state, AudioExportFormat::mp3(state.range(0) * 1000), "mp3"); }
void BM_ExportM4A(benchmark::State& state) { runExport(state, AudioExportFormat::aac(state.range(0) * 1000), "m4a"); }

// Runs a program with its output discarded; returns its peak RSS in KiB.
long runQuietly(std::vector<std::string> argv) {
    // All three standard streams go to /dev/null, so an encoder can neither wait for terminal
    // input nor spend time printing.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings of argv, which is this function's own copy and stays
    // unchanged until the child has been spawned.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be the program's path.
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    // wait4 reports the usage of this one child, where getrusage would merge all children waited
    // for so far.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // An exit code other than 0 and death by a signal both count as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// Arguments: kbit/s, range length in seconds.
BENCHMARK(BM_ExportMP3)
    ->Args({128, 600})
    ->Args({320, 600})
    ->Args({128, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
// The 60-second case is the baseline that printMemory subtracts; without it there is no memory
// line for this format.
BENCHMARK(BM_ExportM4A)
    ->Args({128, 600})
    ->Args({128, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// Only the exact value "1" turns the long range on; unset or anything else leaves it off.
bool longRanges() {
    const char* value = std::getenv("KARVONA_BENCH_EXPORT_LONG");
    return value && std::string(value) == "1";
}

// Memory that grows with the range: the growth of a 10-minute (or longer)
// export against a 1-minute one.
void printMemory(const char* label, const char* extension, int kbps) {
    const std::string base = std::string(extension) + "/" + std::to_string(kbps) + "/";
    auto shortOne = scratch->growth.find(base + "60");
    // Benchmarks left out by a filter store nothing, so a missing baseline skips the whole line
    // and a missing longer range skips just its own.
    if (shortOne == scratch->growth.end()) return;
    for (int length : {600, 7200}) {
        auto longer = scratch->growth.find(base + std::to_string(length));
        if (longer == scratch->growth.end()) continue;
        // The fixed cost of an export is in both figures and cancels out: 5.3 MiB for ten minutes
        // against 5.0 for one gives +0.30.
        const double more = longer->second - shortOne->second;
        std::printf("%-28s %5d min: %+.2f MiB against 1 min (goal under 1 MiB for 10 min: %s)\n", label, length / 60,
                    more,
                    length != 600 ? "n/a"
                    : more < 1.0  ? "met"
                                  : "NOT MET");
    }
}

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return seconds(std::chrono::steady_clock::now() - start);
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values (index 2 of 4), and the list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Unset, zero, negative and non-numeric values all fall back to 5, so the medians have at least
// one run.
int exportRuns() {
    const char* value = std::getenv("KARVONA_BENCH_EXPORT_RUNS");
    const int runs = value ? std::atoi(value) : 0;
    return runs > 0 ? runs : 5;
}

// The length of an encoded file in seconds, as FFmpeg decodes it.
double decodedSeconds(const std::filesystem::path& file) {
    const std::string command =
        "/usr/bin/ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    // Stays -1 if ffprobe prints no number, which then fails the length check in compare.
    double value = -1;
    if (std::fscanf(pipe, "%lf", &value) != 1) value = -1;
    ::pclose(pipe);
    return value;
}

// Whether a file decodes to exactly the samples of the 16-bit source.
bool sameSamples(const std::filesystem::path& file, const std::filesystem::path& source) {
    // Compares in blocks of up to 48000 frames, so long files are never held whole in memory. The
    // lengths are checked first, and after that both readers must return equally many frames each
    // time until both return 0.
    auto a = AudioFileReader::open(file), b = AudioFileReader::open(source);
    if (a->length() != b->length()) return false;
    PCMBuffer x(a->processingFormat(), 48000), y(b->processingFormat(), 48000);
    for (;;) {
        const std::uint32_t n = a->read(x, 48000), m = b->read(y, 48000);
        if (n != m) return false;
        if (n == 0) return true;
        for (std::uint32_t c = 0; c < x.format().channelCount; ++c)
            if (std::memcmp(x.floatChannelData()[c], y.floatChannelData()[c], n * sizeof(float)) != 0) return false;
    }
}

// Set by any comparison that misses its goal and never cleared, so a later success does not hide
// an earlier miss.
bool compareFailed = false;

// Our export against its command line, alternating which goes first.
void compare(const char* label, const AudioExportFormat& format, const char* extension,
             const std::vector<std::string>& commandLine) {
    // An encoder that is not installed is reported and skipped, without counting as a miss.
    if (::access(commandLine[0].c_str(), X_OK) != 0) {
        std::printf("%-28s %s is not installed\n", label, commandLine[0].c_str());
        return;
    }
    const int length = 600;
    const auto source = scratch->wavCopies.at(length);
    const auto ours = scratch->dir / (std::string("ours.") + extension);
    const auto theirs = scratch->dir / (std::string("theirs.") + extension);
    std::vector<std::string> argv = commandLine;
    // Only arguments that are exactly IN or OUT are replaced, so they may stand in any order, as
    // the flac and lame commands need.
    for (auto& arg : argv) {
        if (arg == "IN") arg = source.string();
        if (arg == "OUT") arg = theirs.string();
    }
    std::vector<double> a, b;
    bool failed = false;
    // A failed command line ends the runs after the current pair. Both sides have been timed at
    // least once by then, so the medians below have values.
    for (int run = 0; run < exportRuns() && !failed; ++run) {
        auto exportOurs = [&] {
            a.push_back(timed([&] {
                exportTrack(*scratch->library, scratch->recordings.at(length), nullptr, format, false, ours, nullptr,
                            nullptr, nullptr);
            }));
        };
        // Keeps an earlier failure, and still records the time of a failed run.
        auto exportTheirs = [&] { b.push_back(timed([&] { failed = runQuietly(argv) < 0 || failed; })); };
        alternately(run, exportOurs, exportTheirs);
    }
    std::string check = "output checked";
    if (failed) {
        check = commandLine[0] + " failed";
    } else if (format.kind() == AudioExportFormat::Kind::FLAC) {
        if (!sameSamples(ours, source)) check = "NOT the source's samples";
    } else {
        // Both outputs are checked, so neither side can win by encoding only part of the range.
        // The 0.2 s leaves room for the padding that lossy encoders add.
        for (const auto& file : {ours, theirs}) {
            const double decoded = decodedSeconds(file);
            // Written as a negated "less than" so that a NaN fails as well.
            if (!(std::abs(decoded - length) < 0.2))
                check = file.filename().string() + " lasts " + std::to_string(decoded) + " s, not " +
                        std::to_string(length);
        }
    }
    // The command line's time over ours, so above 1 means ours is faster: 6 s against 5 s gives
    // 1.20.
    const double ratio = median(b) / median(a);
    // Speed alone is not enough: an output that failed its check misses the goal whatever the
    // ratio.
    const bool met = ratio >= 1.0 && check == "output checked";
    if (!met) compareFailed = true;
    std::printf("%-28s %6.1fx vs %6.1fx realtime: ratio %.2f (goal >= 1.0: %s; %s)\n", label, length / median(a),
                length / median(b), ratio, met ? "met" : "NOT MET", check.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bench::ScratchLibrary folder("karvona-export-bench");
    Scratch data;
    scratch = &data;
    data.dir = folder.dir;
    // Moved, not copied, so that folder keeps no reference of its own and the reset at the end of
    // main gives up the library before folder's destructor deletes the directory.
    data.library = std::move(folder.library);
    // One export first, so that no measured run pays for the encoders' tables.
    std::vector<int> lengths{60, 600};
    if (longRanges()) {
        lengths.push_back(7200);
        // Registered at run time because the environment decides whether it exists. The arguments
        // are still needed: runExport reads the length from them, and the key becomes
        // "m4a/128/7200".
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
        // The WAV copy is made by the same export code, so the command lines read the audio of the
        // same recording as the in-process side.
        exportTrack(*data.library, data.recordings[length], nullptr, AudioExportFormat::wav(), false,
                    data.wavCopies[length], nullptr, nullptr, nullptr);
    }

    // The shortest recording is enough here, and both formats write to the same file, which
    // nothing reads.
    for (const auto& format : {AudioExportFormat::aac(128000), AudioExportFormat::mp3(128000)})
        exportTrack(*data.library, data.recordings[60], nullptr, format, false, data.dir / "warm-up", nullptr, nullptr,
                    nullptr);
    // Must come before printMemory, which reads the growth figures stored during these runs.
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nIn-process export ÷ command line (10-minute range, medians of %d alternating runs):\n",
                exportRuns());
    const std::vector<std::string> lame{"/usr/bin/lame", "-b", "128", "--cbr", "-q", "3", "-m", "s",
                                        "--nores",       "-t", "IN",  "OUT"};
    compare("MP3 128 kbit/s vs lame", AudioExportFormat::mp3(128000), "mp3", lame);
    auto lame320 = lame;
    // Index 2 is the value that follows "-b"; inserting an argument before it would change the
    // wrong one.
    lame320[2] = "320";
    compare("MP3 320 kbit/s vs lame", AudioExportFormat::mp3(320000), "mp3", lame320);
    compare("m4a 128 kbit/s vs ffmpeg", AudioExportFormat::aac(128000), "m4a",
            {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "IN", "-c:a", "aac", "-b:a", "128k", "OUT"});
    // Every run writes to the same output file, so the command must overwrite without asking: -f
    // here, -y for ffmpeg.
    compare("FLAC vs flac -5", AudioExportFormat::flac(), "flac",
            {"/usr/bin/flac", "-5", "-f", "-s", "-o", "OUT", "IN"});
    std::printf("\nMemory growth with the range length:\n");
    printMemory("MP3 128 kbit/s", "mp3", 128);
    printMemory("m4a 128 kbit/s", "m4a", 128);
    benchmark::Shutdown();
    scratch = nullptr;
    // Released by hand while folder still exists, since its destructor removes the files the
    // library lives in.
    data.library.reset();
    return compareFailed ? 1 : 0;
}
