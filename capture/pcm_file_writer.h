#pragma once

#include <cstdint>

namespace karvona {

// Summary of what a PCM file writer wrote.
struct AudioStats {
    std::int64_t frames = 0;
    double sampleRate = 48000.0;
    float peak = 0;
    double sumSquares = 0;
    std::int64_t samples = 0;

    double duration() const { return static_cast<double>(frames) / sampleRate; }
};

}  // namespace karvona
