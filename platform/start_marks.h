#pragma once

#include <string_view>

namespace karvona::platform {

// With KARVONA_START_MARKS set, each step of the start is written once to
// standard error as "karvona-start <step> <milliseconds since the epoch>",
// for the desktop benchmark's timeline. Otherwise it costs one check.
void startMark(std::string_view step);

// Whether marks are written, for a caller that would build a step's name.
bool startMarksEnabled();

}  // namespace karvona::platform
