// The cost of the capture path at 48000 Hz stereo.
//
// BM_MixAndDeliver: the mixer and the hand-over of sample buffers to a
//   serial queue, fed 20 ms fragments as the server sends them; core_percent
//   is the CPU time of the whole process per second of audio.
// BM_CaptureBesideParec: a private PulseAudio server plays a tone for a
//   target client; the capture service records it into a raw file while
//   parec records the same playback stream into another, both at once, for
//   KARVONA_CAPTURE_BENCH_SECONDS (20 by default). Reports each one's share
//   of a core and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "audio/sample_buffer.h"
#include "common/serial_queue.h"
#include "platform/capture_mixer.h"
#include "platform/pulse_capture.h"
#include "pulse_test_server.h"

namespace karvona {
namespace {

// Measures the capture path twice, once with made-up input and once end to end. The first
// benchmark pushes one repeated fragment through a CaptureMixer on a simulated clock, and a Sink
// counts frames on a SerialQueue. The second records a tone through PulseCaptureService into a
// FileSink while a parec child process records the same stream. The first divides CPU seconds by
// the audio time simulated, the second by the wall time elapsed. The service's callbacks are
// turned into sequential steps by await, and an empty sync drains the queue at the end of each
// measurement.
constexpr std::uint32_t kFragment = 960;  // 20 ms

// Joins both clock fields into seconds: 3 s and 500,000,000 ns give 3.5. Callers subtract two
// readings.
double processCPUNow() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Counts only frames whose buffer list could be read. The count is atomic because the queue's
// thread adds to it and the benchmark's thread reads it.
struct Sink : CaptureStreamOutput {
    void didOutputSampleBuffer(const SampleBuffer& buffer) override {
        SampleBuffer::AudioBufferList list;
        if (buffer.getAudioBufferList(2, list) == 0) frames += list.frames;
    }
    std::atomic<std::int64_t> frames{0};
};

void BM_MixAndDeliver(benchmark::State& state) {
    const auto streams = static_cast<int>(state.range(0));
    SerialQueue queue("karvona-audio");
    Sink sink;
    const AudioFormat format = AudioFormat::standard(48000, 2);
    // The queued job holds its own copy of buffer, which outlives this callback, but refers to
    // sink by reference, so sink must exist until the job has run.
    CaptureMixer mixer({}, [&](std::vector<std::vector<float>> channels) {
        SampleBuffer buffer(format, std::move(channels));
        queue.async([&sink, buffer] { sink.didOutputSampleBuffer(buffer); });
    });
    mixer.start(0);
    std::vector<CaptureMixer::StreamId> ids;
    for (int i = 0; i < streams; ++i) ids.push_back(mixer.addStream());
    // Two floats per frame: 1920 values for 960 frames. The ramp repeats every 97 values and stays
    // below 1.
    std::vector<float> fragment(2 * kFragment);
    for (std::size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<float>(i % 97) / 97.0f;

    double now = 0;
    const double cpuStart = processCPUNow();
    for (auto _ : state) {
        // Time moves first, so the first fragment is stamped 0.02. Every stream gets its fragment
        // before the tick, so the tick sees the same time span from each.
        now += 0.02;
        for (auto id : ids) mixer.append(id, fragment.data(), kFragment, now);
        mixer.tick(now);
    }
    // Waits for the buffers still queued, so that their cost is counted. It also matters for
    // lifetime: sink is declared after queue and is destroyed before it.
    queue.sync([] {});
    const double cpu = processCPUNow() - cpuStart;
    benchmark::DoNotOptimize(sink.frames.load());
    // CPU time of the whole process (the queue's thread included) per second of audio.
    state.counters["core_percent"] = 100 * cpu / (0.02 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MixAndDeliver)->Arg(1)->Arg(2)->MeasureProcessCPUTime();

// Writes what it receives, interleaved, as parec does.
struct FileSink : CaptureStreamOutput, CaptureStreamDelegate {
    explicit FileSink(const std::filesystem::path& path) : file(std::fopen(path.c_str(), "wb")) {}
    ~FileSink() override {
        if (file) std::fclose(file);
    }
    void didOutputSampleBuffer(const SampleBuffer& buffer) override {
        SampleBuffer::AudioBufferList list;
        // If the file could not be opened, nothing is written and frames stays at 0.
        if (!file || buffer.getAudioBufferList(2, list) != 0) return;
        // The vector is a member so that its storage is reused between buffers. Frame i lands at
        // 2i and 2i + 1, giving L0 R0 L1 R1.
        interleaved.resize(2 * list.frames);
        for (std::uint32_t i = 0; i < list.frames; ++i) {
            interleaved[2 * i] = list.channels[0][i];
            interleaved[2 * i + 1] = list.channels[1][i];
        }
        std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), file);
        frames += list.frames;
    }
    void didStopWithError(const PlatformError& error) override {
        std::cerr << "capture stopped: " << error.what() << "\n";
    }

    std::FILE* file;
    std::vector<float> interleaved;
    std::atomic<std::int64_t> frames{0};
};

// Blocks until the callback has delivered a value. The callback refers to the local promise, which
// lives because get() does not return earlier; it must be called once, and not from work that
// waits for this thread. T is named by the caller, since it cannot be deduced from a lambda.
template <typename T>
T await(const std::function<void(std::function<void(T)>)>& call) {
    std::promise<T> answer;
    auto future = answer.get_future();
    call([&](T value) { answer.set_value(std::move(value)); });
    return future.get();
}

void BM_CaptureBesideParec(benchmark::State& state) {
    using namespace karvona::testing;
    if (auto missing = soundServerMissing(SoundServerKind::PulseAudio)) {
        state.SkipWithError(missing->c_str());
        return;
    }
    const char* configured = std::getenv("KARVONA_CAPTURE_BENCH_SECONDS");
    const double seconds = configured ? std::atof(configured) : 20;

    for (auto _ : state) {
        PrivateSoundServer server(SoundServerKind::PulseAudio);
        TonePlayer target(server, "org.example.TonePlayer");
        const std::uint32_t sinkInput = target.play("tone", 440, 0.5);

        PulseCaptureService service({server.serverString()});
        auto listed = await<std::variant<ShareableContent, PlatformError>>(
            [&](auto done) { service.getShareableContent(std::move(done)); });
        if (!std::holds_alternative<ShareableContent>(listed)) {
            state.SkipWithError("listing failed");
            return;
        }
        const auto& content = std::get<ShareableContent>(listed);
        CaptureContentFilter filter;
        for (const auto& application : content.applications) {
            if (application.bundleIdentifier == "org.example.TonePlayer") filter.applications.push_back(application);
        }
        CaptureConfiguration configuration;
        FileSink sink(server.root() / "capture.raw");
        SerialQueue queue("karvona-audio");
        auto stream = service.makeStream(filter, configuration, sink);
        stream->addStreamOutput(sink, queue);
        auto started = await<std::optional<PlatformError>>([&](auto done) { stream->startCapture(std::move(done)); });
        // An empty optional means the capture started; a value is the error.
        if (started) {
            state.SkipWithError(started->what());
            return;
        }

        // Tied to the tone's own sink input, with the same rate, channels and sample type that
        // FileSink writes, so both sides do comparable work.
        ChildProcess parec({"parec", "--monitor-stream=" + std::to_string(sinkInput), "--format=float32le",
                            "--rate=48000", "--channels=2", "--latency-msec=20", "--raw"},
                           server.clientEnvironment(), server.root() / "parec.raw");
        // Both running before the window opens.
        waitFor([&] { return std::filesystem::file_size(server.root() / "parec.raw") > 0 && sink.frames > 0; });

        // Both processes are read in the same order at each end, so their windows are about
        // equally long.
        const auto ourStart = processCPUSeconds(getpid());
        const auto parecStart = processCPUSeconds(parec.pid());
        const auto framesStart = sink.frames.load();
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The elapsed time is measured, because a sleep may last longer than asked.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const auto ourEnd = processCPUSeconds(getpid());
        const auto parecEnd = processCPUSeconds(parec.pid());
        // Frames that arrived before the window opened are left out.
        const auto frames = sink.frames.load() - framesStart;

        await<std::optional<PlatformError>>([&](auto done) { stream->stopCapture(std::move(done)); });
        queue.sync([] {});

        // Each reading is an optional and must hold a value before it is dereferenced below.
        if (!ourStart || !ourEnd || !parecStart || !parecEnd) {
            state.SkipWithError("CPU times unreadable");
            return;
        }
        const double ours = 100 * (*ourEnd - *ourStart) / wall;
        const double theirs = 100 * (*parecEnd - *parecStart) / wall;
        state.counters["capture_core_percent"] = ours;
        state.counters["parec_core_percent"] = theirs;
        // Below 1 the capture service used less CPU than parec: 1.2 against 2.4 percent gives 0.5.
        // If parec's time did not advance, 0 is reported instead of dividing by zero.
        state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
        state.counters["captured_seconds"] = static_cast<double>(frames) / 48000;
        state.SetIterationTime(wall);
    }
}
// One iteration is already a whole recording window. Manual time reports that window without the
// server's start and the listing.
BENCHMARK(BM_CaptureBesideParec)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace karvona

BENCHMARK_MAIN();
