#pragma once

#include <optional>
#include <string_view>

namespace karvona {

// Whether `array`, the text of a JSON array with its brackets, holds nothing
// but numbers in the form the app writes levels in,
// (0|[1-9][0-9]*)(.[0-9]+)?(e-[0-9][0-9])?, with one comma between two, no
// white space, and each under 128 characters. Every such number is well
// formed and a JSON parser reads it as a finite double, so a reader may take
// the array as checked. False only says that the array needs the parser's
// own check: it may be sound all the same (other forms, other values).
bool isPlainLevelList(std::string_view array);

// The ways the check can classify bytes. isPlainLevelList takes the fastest
// this processor has; every way must give the same answer.
enum class LevelListScan { Bytewise, Sse2, Avx2 };

// The check done one way; nullopt where this processor lacks it.
std::optional<bool> isPlainLevelList(std::string_view array, LevelListScan scan);

}  // namespace karvona
