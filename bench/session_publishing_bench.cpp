// The main thread's work per tick of a running session: the meter tick
// (reading copy, meter object, page script and extension message, ten a
// second) and the health tick (status, null removal, page events and the
// "state" message, twice a second). core_pct is the share of one core, in
// percent, that this work takes at its tick rate; it has to stay under 1
// (the report uses SI prefixes: 7.6m is 0.0076 %).

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <memory>

#include "audio/sample_buffer.h"
#include "library/recording_library.h"
#include "support/fake_capture_service.h"
#include "support/fakes.h"
#include "support/manual_main_loop.h"
#include "support/temp_dir.h"
#include "../tests/platform/library_support.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Keeps only the last script, so that a long run holds no growing list.
class DiscardingWebView : public WebView {
public:
    void loadFileURL(const std::string&, const std::string&) override {}
    void evaluateJavaScript(const std::string& script) override { last = script; }
    void addFailureView(const std::string&, std::function<void()>) override {}
    void removeFailureViews() override {}
    std::string last;
};

// Serialises each message the way the socket messenger does before sending.
class SerialisingMessenger : public ExtensionMessenger {
public:
    void dispatchMessage(const std::string& name, const std::string&, const Json& payload,
                         std::function<void(std::optional<std::string>)> completion) override {
        datagram = Json{{"name", name}, {"userInfo", payload}}.dump();
        if (completion) completion(std::nullopt);
    }
    std::string datagram;
};

// A controller recording from the fake capture service, with a second of a
// tone written and a fresh meter reading.
class RunningSession {
public:
    RunningSession() {
        ViewControllerEnvironment env;
        env.loop = &loop;
        env.defaults = &store;
        env.desktop = &desktop;
        env.log = &log;
        env.captureService = &capture;
        env.messenger = &messenger;
        env.activateApplication = [] {};
        env.resourceDirectory = dir.path() / "share";
        std::filesystem::create_directories(dir.path() / "share" / "Flow");
        writeTextFile(dir.path() / "share" / "Flow" / "editor.html", "<!doctype html>");
        env.makeWebView = [this](WebViewDelegate&) {
            auto view = std::make_unique<DiscardingWebView>();
            web = view.get();
            return view;
        };
        const auto root = dir.path() / "Recordings";
        env.openLibrary = [root] { return openFolderLibrary(root); };
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        controller->startRecording();
        settle();
        for (int i = 0; i < 100; ++i) feed();
        loop.advance(0.5);
        settle();
    }

    ~RunningSession() { controller.reset(); }

    bool recording() const { return controller->state() == "recording"; }

    // 10 ms of a stereo tone through the capture, as the server delivers it.
    void feed() {
        std::vector<std::vector<float>> channels(2, std::vector<float>(480));
        for (std::size_t i = 0; i < 480; ++i)
            channels[0][i] = channels[1][i] =
                0.5f * static_cast<float>(std::sin(static_cast<double>(phase_++) * 0.0576));
        capture.streams.back()->deliver(SampleBuffer(AudioFormat::standard(48000, 2), std::move(channels)));
        frames_ += 480;
        settle();
    }

    AudioStats stats() const {
        AudioStats stats;
        stats.frames = frames_;
        stats.sampleRate = 48000;
        stats.peak = 0.5f;
        stats.samples = 2 * frames_;
        return stats;
    }

    void settle() {
        for (int i = 0; i < 3; ++i) {
            controller->recorder().captureQueue().sync([] {});
            loop.runUntilIdle();
        }
    }

    TempDir dir;
    ManualMainLoop loop;
    FakePreferenceStore store;
    FakeDesktop desktop;
    FakeLog log;
    FakeCaptureService capture;
    SerialisingMessenger messenger;
    DiscardingWebView* web = nullptr;
    std::unique_ptr<ViewController> controller;

private:
    std::int64_t phase_ = 0;
    std::int64_t frames_ = 0;
};

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The share of a core (in percent) that `perSecond` calls take, from the
// main thread's CPU time spent in them.
void reportCoreShare(benchmark::State& state, double busySeconds, double perSecond) {
    const auto calls = static_cast<double>(state.iterations());
    if (calls > 0) state.counters["core_pct"] = busySeconds / calls * perSecond * 100;
}

void BM_MeterTick(benchmark::State& state) {
    RunningSession session;
    if (!session.recording()) {
        state.SkipWithError("the session did not reach recording");
        return;
    }
    constexpr int kCallsPerFeed = 64;
    int calls = 0;
    double busy = 0, blockStart = 0;
    for (auto _ : state) {
        if (calls == 0) blockStart = threadCPUSeconds();
        session.controller->publishMeter();
        // The reading goes stale (and cheaper) unless audio keeps coming.
        if (++calls == kCallsPerFeed) {
            busy += threadCPUSeconds() - blockStart;
            state.PauseTiming();
            session.feed();
            calls = 0;
            state.ResumeTiming();
        }
    }
    if (calls > 0) busy += threadCPUSeconds() - blockStart;
    state.counters["datagram_bytes"] = static_cast<double>(session.messenger.datagram.size());
    reportCoreShare(state, busy, 10);
}
BENCHMARK(BM_MeterTick);

void BM_HealthTick(benchmark::State& state) {
    RunningSession session;
    if (!session.recording()) {
        state.SkipWithError("the session did not reach recording");
        return;
    }
    AudioStats stats = session.stats();
    const double start = threadCPUSeconds();
    for (auto _ : state) {
        // Each tick finds more audio written, as a running session does.
        stats.frames += 24000;
        session.controller->checkHealth(stats);
    }
    const double busy = threadCPUSeconds() - start;
    state.counters["datagram_bytes"] = static_cast<double>(session.messenger.datagram.size());
    reportCoreShare(state, busy, 2);
}
BENCHMARK(BM_HealthTick);

void BM_PublishState(benchmark::State& state) {
    RunningSession session;
    if (!session.recording()) {
        state.SkipWithError("the session did not reach recording");
        return;
    }
    const double start = threadCPUSeconds();
    for (auto _ : state) session.controller->publishState();
    reportCoreShare(state, threadCPUSeconds() - start, 2);
}
BENCHMARK(BM_PublishState);

}  // namespace
}  // namespace karvona

BENCHMARK_MAIN();
