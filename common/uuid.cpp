/*
 * Makes random UUIDs from the kernel's random source and turns their text form back into 16 bytes.
 * Both directions keep one layout: hyphens at text positions 8, 13, 18 and 23, which fall before
 * bytes 4, 6, 8 and 10.
 */
#include "common/uuid.h"
#include "common/text.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace karvona {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string newUUID() {
    UUIDBytes bytes{};
    std::size_t filled = 0;
    // getrandom may fill less than asked or be interrupted, so the loop goes on from what is
    // there.
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(_("The system random source is unavailable."));
        }
        filled += static_cast<std::size_t>(n);
    }
    // Byte 6 gets version 4 in its high nibble, byte 8 the variant bits 10 on top: 0xFF becomes
    // 0x4F and 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::optional<UUIDBytes> parseUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUIDBytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hexValue(text[i]);
        if (v < 0) return std::nullopt;
        auto& byte = bytes[nibble / 2];
        // An even nibble sets the high half, an odd one adds the low: "4F" gives 0x40, then 0x4F.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return bytes;
}

}  // namespace karvona
