#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/audio_file.h"
#include "common/json_helpers.h"

namespace karvona {

class SerialQueue;

inline constexpr int kMeterBandCount = 16;
using MeterBands = std::array<double, kMeterBandCount>;

// What the live meter publishes; copied whole by snapshot().
struct LiveMeterReading {
    bool active = false;
    // Every frame of every accepted buffer since start(), unusable ones included.
    std::int64_t frames = 0;
    double sampleRate = 48000.0;
    // Clock time of the last accepted buffer.
    double lastPCM = 0;
    // Linear peak and RMS of the current level window, both channels.
    double peak = 0;
    double rms = 0;
    // 0...1, lowest band first.
    MeterBands bands{};
};

// Level and spectrum of the audio being recorded. feed(), start() and stop()
// run in one serial context (the capture queue); snapshot() from any thread.
// Levels are accumulated while feeding; the spectrum is computed off the
// feeding context, at most ten times a second and one analysis at a time.
class LiveAudioMeter {
public:
    using Clock = std::function<double()>;
    // Runs one analysis task somewhere other than the feeding context.
    using Executor = std::function<void(std::function<void()>)>;

    static constexpr std::size_t kRingFrames = 2048;

    // Analyses run on the meter's own serial queue.
    explicit LiveAudioMeter(Clock clock);
    // Analyses are handed to `executor`, which must run each task exactly once
    // while the meter exists (tests hold tasks back with it).
    LiveAudioMeter(Clock clock, Executor executor);
    ~LiveAudioMeter();
    LiveAudioMeter(const LiveAudioMeter&) = delete;
    LiveAudioMeter& operator=(const LiveAudioMeter&) = delete;

    void start();
    void stop();
    // The meter clock's current time.
    double now() const { return clock_(); }
    // Buffers that are empty or not 32-bit float non-interleaved are ignored.
    // Allocates nothing.
    void feed(const PCMBuffer& buffer);
    LiveMeterReading snapshot() const;

    // Bins [first, end) of the power spectrum that one band spans; empty when
    // the band lies entirely above the spectrum.
    struct BandBins {
        int first = 0;
        int end = 0;
        bool empty = false;
    };
    static BandBins bandBins(int band, double sampleRate);
    // Hann-windowed power of bins 0 ..< n/2, scaled so that a full-scale sine
    // at a bin's centre gives about 1. `block` must hold a power of two samples.
    static std::vector<double> powerSpectrum(std::span<const float> block);
    // All zeros unless both blocks hold kRingFrames samples and the rate is
    // above 0.
    static MeterBands bandLevels(std::span<const float> left, std::span<const float> right, double sampleRate);

private:
    void analyse();

    Clock clock_;

    mutable std::mutex lock_;
    LiveMeterReading reading_;      // lock_
    std::uint64_t generation_ = 0;  // lock_
    bool analysisBusy_ = false;     // lock_

    // Feeding context only.
    std::array<float, kRingFrames> left_{};
    std::array<float, kRingFrames> right_{};
    std::size_t index_ = 0;
    std::size_t filled_ = 0;
    double windowStart_ = 0;
    double energy_ = 0;
    std::int64_t windowSamples_ = 0;
    double windowPeak_ = 0;
    double lastAnalysis_ = 0;

    // The copies handed to the one analysis in flight. Written by the feeding
    // context only while no analysis is busy, read by the analysis until it
    // clears analysisBusy_, so one preallocated pair serves every analysis.
    std::array<float, kRingFrames> analysisLeft_{};
    std::array<float, kRingFrames> analysisRight_{};
    double analysisRate_ = 0;
    std::uint64_t analysisGeneration_ = 0;

    Executor executor_;
    // Last, so that its queued analyses finish before the fields above go.
    std::unique_ptr<SerialQueue> analysis_;
};

// The meter JSON object for a reading taken at clock time `now`.
Json meterObject(const LiveMeterReading& reading, double now);

}  // namespace karvona
