// Cost of feeding the live meter one 10 ms stereo buffer at 48000 Hz, and a
// check that the feeding thread allocates nothing while doing it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

#include "capture/live_audio_meter.h"

namespace {

// Allocations made by the calling thread; the analysis thread keeps its own.
thread_local std::size_t threadAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++threadAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// GCC pairs the built-in new with free() when it inlines these and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace karvona {
namespace {

constexpr std::uint32_t kFrames = 480;  // 10 ms at 48000 Hz

PCMBuffer stereoBuffer() {
    PCMBuffer buffer(AudioFormat::standard(48000, 2), kFrames);
    buffer.setFrameLength(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const double t = i / 48000.0;
        buffer.floatChannelData()[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
        buffer.floatChannelData()[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    return buffer;
}

// The clock advances 10 ms per buffer, as in a recording, so a spectrum
// analysis is handed off every tenth buffer.
void BM_MeterFeedStereo10ms(benchmark::State& state) {
    double now = 0;
    LiveAudioMeter meter([&] { return now; });
    const PCMBuffer buffer = stereoBuffer();
    meter.start();
    for (int i = 0; i < 8; ++i) meter.feed(buffer);  // fill the ring

    const std::size_t before = threadAllocations;
    for (auto _ : state) {
        now += 0.01;
        meter.feed(buffer);
    }
    state.counters["allocs/buffer"] =
        benchmark::Counter(static_cast<double>(threadAllocations - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterFeedStereo10ms);

// Buffers that hand off no analysis (the clock stands still after the first)
// must allocate nothing at all.
void BM_MeterFeedAllocatesNothing(benchmark::State& state) {
    double now = 1;
    LiveAudioMeter meter([&] { return now; });
    const PCMBuffer buffer = stereoBuffer();
    meter.start();
    for (int i = 0; i < 8; ++i) meter.feed(buffer);

    const std::size_t before = threadAllocations;
    for (auto _ : state) meter.feed(buffer);
    const std::size_t allocations = threadAllocations - before;
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(allocations));
    if (allocations != 0) state.SkipWithError("feeding the meter allocated memory");
}
BENCHMARK(BM_MeterFeedAllocatesNothing);

}  // namespace
}  // namespace karvona

BENCHMARK_MAIN();
