/*
 * Scans the audio once in windows of about 10 ms and turns unbroken runs of quiet windows into
 * time ranges. Each block read is cut into windows, a window is judged by the mean square of its
 * channels, and a run stays open across blocks until a loud window, the end of the audio or a
 * cancel closes it.
 */
#include "library/silence_detection.h"

#include <algorithm>
#include <cmath>

namespace karvona {

std::vector<TimeRange> detectSilences(AudioFileReader& file, const SilenceOptions& options,
                                      const std::function<bool()>& cancelled) {
    const AudioFormat format = file.processingFormat();
    const std::uint32_t channels = std::max<std::uint32_t>(1, format.channelCount);
    const auto window =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(format.sampleRate * kSilenceWindowSeconds)));
    // A window is silent when mean(x²) < 10^(dB/10) in every channel; no
    // square root or logarithm per window.
    const double limit = std::pow(10.0, options.thresholdDb / 10.0);
    // Taken from the rounded frame count, not the nominal length, so that window numbers give true
    // times: at 11025 Hz a window is 110 frames, about 9.977 ms.
    const double windowSeconds = window / format.sampleRate;

    std::vector<TimeRange> silences;
    std::int64_t windowIndex = 0;
    std::int64_t quietSince = -1;  // first window of the quiet run, or -1
    // Does nothing when no run is open, so a loud window may always call it. The 1e-9 keeps a run
    // of exactly the minimum length from being lost to rounding.
    auto endRun = [&](double endSeconds) {
        if (quietSince < 0) return;
        const double start = static_cast<double>(quietSince) * windowSeconds;
        if (endSeconds - start >= options.minimumSeconds - 1e-9) silences.push_back({start, endSeconds});
        quietSince = -1;
    };

    constexpr std::uint32_t kWindowsPerBlock = 400;
    std::vector<float> block(static_cast<std::size_t>(window) * kWindowsPerBlock * channels);
    std::vector<double> sums(channels);
    std::int64_t framesRead = 0;
    for (;;) {
        if (cancelled && cancelled()) break;
        const std::uint32_t got = file.readInterleaved(block.data(), window * kWindowsPerBlock);
        if (got == 0) break;
        for (std::uint32_t at = 0; at < got; at += window) {
            const std::uint32_t count = std::min(window, got - at);
            std::fill(sums.begin(), sums.end(), 0.0);
            const float* frame = block.data() + static_cast<std::size_t>(at) * channels;
            for (std::uint32_t i = 0; i < count; ++i, frame += channels)
                for (std::uint32_t c = 0; c < channels; ++c) sums[c] += static_cast<double>(frame[c]) * frame[c];
            const bool quiet = std::all_of(sums.begin(), sums.end(), [&](double sum) { return sum / count < limit; });
            if (quiet && quietSince < 0) quietSince = windowIndex;
            if (!quiet) endRun(static_cast<double>(windowIndex) * windowSeconds);
            ++windowIndex;
        }
        framesRead += got;
    }
    // Closes a run still open at the end. Counted in frames because the last window may be short.
    endRun(static_cast<double>(framesRead) / format.sampleRate);
    return silences;
}

}  // namespace karvona
