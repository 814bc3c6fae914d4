#pragma once

#include <string>
#include <string_view>

namespace karvona {

// Standard base64 (RFC 4648 alphabet, "=" padding) as one line.
std::string base64Encode(std::string_view bytes);

}  // namespace karvona
