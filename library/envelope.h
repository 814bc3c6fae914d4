#pragma once

#include <cstddef>

#include "common/json_helpers.h"

namespace karvona {

// Levels are stored with four significant digits: a waveform cannot show
// more, and a long recording's document shrinks to about a quarter. The
// value stays a plain JSON number, so every reader keeps working.
double compactLevel(double level);

// Rounds every number of the document's "envelope" array in place.
void compactEnvelope(Json& document);

// Cuts an envelope to at most `columns` levels for drawing: level c is the
// largest of entries [c·n/columns, (c+1)·n/columns), so short sounds survive.
// Entries that are not numbers count as silence.
class EnvelopeDownsampler {
public:
    EnvelopeDownsampler(std::size_t length, std::size_t columns);
    void add(double level);
    // The levels so far; call once, after the last add.
    Json take();

private:
    std::size_t length_;
    std::size_t columns_;
    std::size_t seen_ = 0;
    std::size_t column_ = 0;
    std::size_t columnEnd_ = 0;
    double best_ = 0;
    bool open_ = false;
    Json levels_ = Json::array();
};

// The same for an envelope already in memory; a non-array gives an empty one.
Json downsampledEnvelope(const Json& envelope, std::size_t columns);

}  // namespace karvona
