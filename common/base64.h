#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvona {

// Standard base64 (RFC 4648 alphabet, "=" padding) as one line.
std::string base64Encode(std::string_view bytes);
// The bytes of standard base64 text (padding optional, no white space), or
// nothing when it is not base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace karvona
