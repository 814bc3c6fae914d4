#pragma once

#include <functional>
#include <vector>

#include "audio/audio_file.h"

namespace karvona {

// A stretch of a recording, in seconds from its start.
struct TimeRange {
    double start = 0;
    double end = 0;
    bool operator==(const TimeRange&) const = default;
};

struct SilenceOptions {
    // Quieter than this is silence: the level of a window is the RMS of its
    // loudest channel, in dB relative to full scale.
    double thresholdDb = -50;
    // Shorter quiet stretches are pauses within a track, not silences.
    double minimumSeconds = 1.5;
};

// The length of the windows levels are taken over; silences start and end
// on their edges.
inline constexpr double kSilenceWindowSeconds = 0.010;

// The silences of the audio from the reader's current position to its end,
// in order, with times from that position. Reads the file once, a block at a
// time; `cancelled` is asked between blocks (a cancelled scan returns what
// it found so far). Throws the reader's errors.
std::vector<TimeRange> detectSilences(AudioFileReader& file, const SilenceOptions& options,
                                      const std::function<bool()>& cancelled = {});

}  // namespace karvona
