#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_helpers.h"

namespace karvona {

// Browsers frame each native message as a 32-bit length in the machine's
// byte order followed by that many bytes of UTF-8 JSON. Requests are small;
// the cap keeps a hostile length from costing memory.
inline constexpr std::uint32_t kMaxNativeMessageBytes = 1024 * 1024;

enum class FrameStatus {
    Message,     // body holds the message bytes
    EndOfInput,  // the input ended before the first byte
    Truncated,   // the input ended inside the length or the body, or failed
    Oversized,   // the length is over the cap; the body was not read
};

struct NativeFrame {
    FrameStatus status = FrameStatus::EndOfInput;
    std::string body;
};

// Reads exactly one frame and nothing past it.
NativeFrame readNativeFrame(int fd, std::uint32_t maxBytes = kMaxNativeMessageBytes);

// Writes one frame; false when the body is over the cap or the write fails.
bool writeNativeFrame(int fd, std::string_view body, std::uint32_t maxBytes = kMaxNativeMessageBytes);

// The message a frame carries: its body parsed as JSON; none for a frame
// that is not a whole message or a body that is not valid JSON text. Throws
// RecorderError, saying why, for a body nested deeper than kJsonNestingLimit.
std::optional<Json> nativeMessage(const NativeFrame& frame);

}  // namespace karvona
