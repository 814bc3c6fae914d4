/*
 * Measures the level and spectrum of float audio as it is fed in, and turns a reading into JSON.
 * Each accepted buffer updates a peak, an energy sum and a ring of the last 2048 usable frames,
 * then publishes the levels under the lock. When the ring is full and no analysis is pending, it
 * is copied and a task computes the band levels from the copy. A generation number, raised by
 * start and stop, keeps a late analysis from writing into a newer reading.
 */
#include "capture/live_audio_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/serial_queue.h"

namespace karvona {
namespace {

constexpr double kWindowSeconds = 0.1;
constexpr double kAnalysisInterval = 0.1;
constexpr double kLowestBandHz = 40.0;
constexpr double kHighestBandHz = 18000.0;
// Half the ring, 1024 bins, because the spectrum of real samples is mirrored above half the sample
// rate.
constexpr int kSpectrumBins = static_cast<int>(LiveAudioMeter::kRingFrames / 2);

LiveMeterReading freshReading(bool active) {
    LiveMeterReading reading;
    reading.active = active;
    return reading;
}

}  // namespace

LiveAudioMeter::LiveAudioMeter(Clock clock)
    : clock_(std::move(clock)), analysis_(std::make_unique<SerialQueue>("karvona-meter")) {}

// The queue pointer stays null here, and feed takes that as the sign to use the executor.
LiveAudioMeter::LiveAudioMeter(Clock clock, Executor executor)
    : clock_(std::move(clock)), executor_(std::move(executor)) {}

LiveAudioMeter::~LiveAudioMeter() {
    // Runs a queued analysis to its end while the fields it uses still exist.
    analysis_.reset();
}

void LiveAudioMeter::start() {
    index_ = 0;
    filled_ = 0;
    energy_ = 0;
    windowSamples_ = 0;
    windowPeak_ = 0;
    lastAnalysis_ = 0;
    windowStart_ = clock_();
    // The ring keeps its old samples; filled_ holds back analysis until they
    // have all been overwritten.
    std::lock_guard guard(lock_);
    // Outdates any analysis still under way. The busy flag is left alone, since that task may
    // still be reading the copies.
    ++generation_;
    reading_ = freshReading(true);
}

void LiveAudioMeter::stop() {
    std::lock_guard guard(lock_);
    ++generation_;
    reading_ = freshReading(false);
}

void LiveAudioMeter::feed(const PCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    const std::uint32_t frameLength = buffer.frameLength();
    float* const* channels = buffer.floatChannelData();
    if (frameLength == 0 || channels == nullptr || format.commonFormat != CommonFormat::Float32 || format.interleaved)
        return;

    const double now = clock_();
    // Windows follow each other without overlap. With a window begun at 0, buffers at 0.04 and
    // 0.08 share it, and one at 0.12 opens a new window that starts at 0.12.
    if (now - windowStart_ >= kWindowSeconds) {
        windowStart_ = now;
        windowSamples_ = 0;
        windowPeak_ = 0;
        energy_ = 0;
    }

    const float* leftIn = channels[0];
    // Mono fills both sides, which leaves its RMS unchanged; channels beyond the second are not
    // measured.
    const float* rightIn = format.channelCount >= 2 ? channels[1] : channels[0];
    for (std::uint32_t i = 0; i < frameLength; ++i) {
        const float l = leftIn[i];
        const float r = rightIn[i];
        // One NaN or infinity would spoil the energy sum for the rest of the window, so the frame
        // is skipped in both channels.
        if (!std::isfinite(l) || !std::isfinite(r)) continue;
        left_[index_] = l;
        right_[index_] = r;
        index_ = (index_ + 1) % kRingFrames;
        filled_ = std::min(filled_ + 1, kRingFrames);
        const double dl = l, dr = r;
        energy_ += dl * dl + dr * dr;
        windowSamples_ += 2;
        windowPeak_ = std::max({windowPeak_, std::fabs(dl), std::fabs(dr)});
    }

    {
        std::lock_guard guard(lock_);
        // A buffer that arrives after stop must not fill the cleared reading again.
        if (!reading_.active) return;
        reading_.frames += frameLength;
        reading_.lastPCM = now;
        reading_.sampleRate = format.sampleRate;
        reading_.peak = windowPeak_;
        // Each frame adds two squares and counts as two samples: 0.5 in both channels gives
        // sqrt(0.5 / 2) = 0.5. The divisor of 1 covers a window in which every frame was skipped.
        reading_.rms = std::sqrt(energy_ / (windowSamples_ < 2 ? 1.0 : static_cast<double>(windowSamples_)));
        if (filled_ < kRingFrames || now - lastAnalysis_ < kAnalysisInterval || analysisBusy_) return;
        // Claims the analysis copies. No other feed writes them until the task clears the flag, so
        // the copying below needs no lock.
        analysisBusy_ = true;
        analysisGeneration_ = generation_;
    }
    lastAnalysis_ = now;

    // Oldest frame first.
    const auto split = static_cast<std::ptrdiff_t>(index_);
    std::copy(left_.begin() + split, left_.end(), analysisLeft_.begin());
    std::copy(left_.begin(), left_.begin() + split, analysisLeft_.end() - split);
    std::copy(right_.begin() + split, right_.end(), analysisRight_.begin());
    std::copy(right_.begin(), right_.begin() + split, analysisRight_.end() - split);
    analysisRate_ = format.sampleRate;

    // Captures only `this`, so the task fits std::function's inline storage.
    auto task = [this] { analyse(); };
    if (analysis_)
        analysis_->async(task);
    else
        executor_(task);
}

void LiveAudioMeter::analyse() {
    // Computed without the lock, so snapshot and feed do not wait for the transform.
    const MeterBands bands = bandLevels(analysisLeft_, analysisRight_, analysisRate_);
    std::lock_guard guard(lock_);
    if (analysisGeneration_ == generation_ && reading_.active) reading_.bands = bands;
    // Cleared even when the bands were dropped as outdated, or no further analysis would start.
    analysisBusy_ = false;
}

LiveMeterReading LiveAudioMeter::snapshot() const {
    std::lock_guard guard(lock_);
    return reading_;
}

LiveAudioMeter::BandBins LiveAudioMeter::bandBins(int band, double sampleRate) {
    BandBins bins;
    if (!(sampleRate > 0)) {
        bins.empty = true;
        return bins;
    }
    const double ratio = std::min(sampleRate * 0.5, kHighestBandHz) / kLowestBandHz;
    // Each band is wider than the last by a constant factor. At 48000 Hz the ratio is 18000 / 40 =
    // 450 and the factor about 1.465, so band 0 spans 40 to about 58.6 Hz, bins [2, 3).
    const double lowHz = kLowestBandHz * std::pow(ratio, band / 16.0);
    const double highHz = kLowestBandHz * std::pow(ratio, (band + 1) / 16.0);
    const double ringFrames = static_cast<double>(kRingFrames);
    const int lo = static_cast<int>(std::ceil(lowHz * ringFrames / sampleRate));
    const int hi = static_cast<int>(std::ceil(highHz * ringFrames / sampleRate));
    // Bin 0, the constant offset, is left out, and a band gets at least one bin. At 192000 Hz band
    // 0 has lo = 1 and hi = 1 and is widened to [1, 2).
    bins.first = std::max(lo, 1);
    bins.end = std::max(hi, bins.first + 1);
    if (bins.end >= kSpectrumBins) {
        if (lo >= kSpectrumBins)
            bins.empty = true;
        else
            bins.end = kSpectrumBins;
    }
    return bins;
}

std::vector<double> LiveAudioMeter::powerSpectrum(std::span<const float> block) {
    const std::size_t n = block.size();
    // A power of two has a single bit set, so n & (n - 1) is 0; 12 & 11 gives 8 and is refused.
    if (n < 2 || (n & (n - 1)) != 0) return {};
    std::vector<double> re(n), im(n, 0.0);
    const double denominator = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i)
        re[i] = block[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / denominator));

    // Puts the samples in bit-reversed order, which the in-place passes below need. j counts with
    // the carry running downwards: for n = 8, i = 1 swaps with 4 and 3 with 6. Testing i < j keeps
    // a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(length);
        const double stepRe = std::cos(angle), stepIm = std::sin(angle);
        const std::size_t half = length / 2;
        for (std::size_t start = 0; start < n; start += length) {
            double wRe = 1, wIm = 0;
            for (std::size_t k = 0; k < half; ++k) {
                const std::size_t a = start + k, b = a + half;
                // The product is formed before either slot changes, and b is written before a,
                // because both need the old value at a.
                const double vRe = re[b] * wRe - im[b] * wIm;
                const double vIm = re[b] * wIm + im[b] * wRe;
                re[b] = re[a] - vRe;
                im[b] = im[a] - vIm;
                re[a] += vRe;
                im[a] += vIm;
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }

    std::vector<double> power(n / 2);
    // The window halves a sine's peak of n / 2 to n / 4, whose square is n * n / 16; this factor
    // brings it back to 1.
    const double scale = 16.0 / (static_cast<double>(n) * static_cast<double>(n));
    for (std::size_t k = 0; k < n / 2; ++k) power[k] = (re[k] * re[k] + im[k] * im[k]) * scale;
    return power;
}

MeterBands LiveAudioMeter::bandLevels(std::span<const float> left, std::span<const float> right, double sampleRate) {
    MeterBands levels{};
    if (left.size() != kRingFrames || right.size() != kRingFrames || !(sampleRate > 0)) return levels;
    const std::vector<double> leftPower = powerSpectrum(left);
    const std::vector<double> rightPower = powerSpectrum(right);
    for (int band = 0; band < kMeterBandCount; ++band) {
        const BandBins bins = bandBins(band, sampleRate);
        if (bins.empty) continue;
        // The floor keeps log10 away from zero. It is -80 dB, which the clamp below turns into
        // level 0.
        double power = 1e-8;
        for (int k = bins.first; k < bins.end; ++k)
            power =
                std::max(power, (leftPower[static_cast<std::size_t>(k)] + rightPower[static_cast<std::size_t>(k)]) / 2);
        // Maps -70 dB to 0 and 0 dB to 1, so -35 dB gives 0.5.
        levels[static_cast<std::size_t>(band)] = std::clamp((10 * std::log10(power) + 70) / 70, 0.0, 1.0);
    }
    return levels;
}

Json meterObject(const LiveMeterReading& reading, double now) {
    enum class Levels { Hidden, Silent, Signal };
    std::string state;
    Levels levels = Levels::Hidden;
    Json ageMs;
    if (reading.frames == 0) {
        ageMs = 1000000000;
        state = reading.active ? "waiting" : "idle";
    } else {
        // A clock time taken just before the latest buffer would give a negative age, so it is
        // held at 0.
        const double age = std::max(now - reading.lastPCM, 0.0) * 1000;
        ageMs = age;
        if (!reading.active) {
            state = "idle";
        } else if (age < 900) {
            // The threshold lies below the -80 dB display floor: a peak of 5e-5 counts as signal
            // yet is shown as -80.
            const bool signal = reading.peak > 3e-5 || reading.rms > 3e-5;
            state = signal ? "signal" : "silent";
            levels = signal ? Levels::Signal : Levels::Silent;
        } else {
            state = "stale";
        }
    }

    auto decibels = [](double linear) { return std::clamp(20 * std::log10(std::max(linear, 0.0001)), -80.0, 0.0); };
    const bool shown = levels != Levels::Hidden;
    // The last analysed bands can be older than the levels, so they are blanked unless there is
    // signal now.
    const MeterBands bands = levels == Levels::Signal ? reading.bands : MeterBands{};
    return Json{{"state", state},
                {"ageMs", ageMs},
                {"peakDb", shown ? decibels(reading.peak) : -80.0},
                {"rmsDb", shown ? decibels(reading.rms) : -80.0},
                {"bands", bands},
                {"peakWarn", shown && reading.peak >= 0.999},
                {"sampleRate", reading.sampleRate}};
}

}  // namespace karvona
