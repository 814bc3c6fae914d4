#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/pcm_file_writer.h"

namespace karvona {

// Notices, from the running totals of the health ticks, when a recording's
// audio has stayed silent for longer than a delay and when sound comes back.
// Each tick looks at the audio written since the one before: it counts as
// sound when its RMS level is above the threshold.
class AudioGapWatch {
public:
    enum class Change { None, Stopped, Resumed };

    // A new recording, counted as silent from `now` on: silence of more than
    // delaySeconds is reported, and so is the sound after it.
    void start(double now, double delaySeconds, float threshold) {
        *this = AudioGapWatch(delaySeconds, threshold, now);
    }

    Change tick(const AudioStats& stats, double now) {
        const std::int64_t samples = stats.samples - samples_;
        const double energy = std::max(0.0, stats.sumSquares - sumSquares_);
        samples_ = stats.samples;
        sumSquares_ = stats.sumSquares;
        if (samples > 0 && std::sqrt(energy / static_cast<double>(samples)) > threshold_) {
            heard_ = true;
            lastSound_ = now;
            if (!reported_) return Change::None;
            reported_ = false;
            return Change::Resumed;
        }
        if (reported_ || now - lastSound_ <= delay_) return Change::None;
        reported_ = true;
        return Change::Stopped;
    }

    // Whether any sound arrived before the silence that was reported.
    bool heardSound() const { return heard_; }
    double delaySeconds() const { return delay_; }

    AudioGapWatch() = default;

private:
    AudioGapWatch(double delaySeconds, float threshold, double now)
        : delay_(delaySeconds), threshold_(threshold), lastSound_(now) {}

    double delay_ = 0;
    float threshold_ = 0;
    double lastSound_ = 0;
    std::int64_t samples_ = 0;
    double sumSquares_ = 0;
    bool heard_ = false;
    bool reported_ = false;
};

}  // namespace karvona
