#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvona {

using UUIDBytes = std::array<std::uint8_t, 16>;

// A random version-4 UUID in its 36-character upper-case text form.
std::string newUUID();

// Parses the 8-4-4-4-12 hexadecimal text form, digits in either case.
std::optional<UUIDBytes> parseUUID(std::string_view text);

inline bool isValidUUID(std::string_view text) { return parseUUID(text).has_value(); }

}  // namespace karvona
