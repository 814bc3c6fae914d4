/*
 * Encodes, decodes and splits URLs and query strings by hand, working on bytes. Text is cut at its
 * delimiters before percent-decoding, so an encoded delimiter remains data. The query reader
 * combines the decoder with the UTF-8 check, and the file URL reader combines scheme detection
 * with the decoder. The general URL splitter leaves its parts encoded, so its callers have to
 * decode them. Malformed input gives an empty result instead of an exception.
 */
#include "common/url.h"

#include <algorithm>
#include <cctype>

namespace karvona {
namespace {

// The slash is kept so that a path's separators survive. '%', '?' and '#' are left out, so in a
// file name they get encoded and can't be read as an escape or the start of a query or fragment.
bool isUnreservedPathByte(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
           c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
           c == ':' || c == '@';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A scheme must begin with a letter; digits, '+', '-' and '.' count only after that.
bool isSchemeCharacter(char c, bool first) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

}  // namespace

// The result is raw bytes that may include NUL or invalid UTF-8, so callers check what they need.
// A '+' stays a plus sign.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the '%': "%4" fails here because 0 + 2 reaches its size of 2,
        // while "%41" goes on and becomes "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Also encodes '/', '&' and '=', so the result fits into a single query name, value or path
// segment.
std::string percentEncodeComponent(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high half comes first: byte 0xE9 gives digits[14] and digits[9], so "%E9".
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

bool isValidUTF8(std::string_view text) {
    // Hand-written: the core may use nothing beyond the standard library and
    // nlohmann::json, which has no validator of its own.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. This
        // also spares two-byte sequences a minimum check below.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and the loop below relies on its
        // bytes being there.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC the point goes from 0x2 to 0x82
            // to 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        // Rejects overlong forms such as E0 80 80, values past the Unicode range such as F4 90 80
        // 80, and UTF-16 surrogates.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
            (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Pairs keep their order and duplicates stay, so the caller decides what a repeated name means.
// One bad pair fails the whole query.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The test is <= so that an empty last piece is still looked at: "a=1&" has size 4, start
    // becomes 4, and the empty pair is refused. An empty query fails the same way.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        // The first '=' splits the pair, so "a=b=c" gives the value "b=c". An empty value is
        // accepted, an empty name is not.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        auto name = percentDecode(pair.substr(0, equals));
        auto value = percentDecode(pair.substr(equals + 1));
        if (!name || !value || !isValidUTF8(*name) || !isValidUTF8(*value)) return std::nullopt;
        // Checked after decoding, so control characters written as escapes, such as "%0A", are
        // caught as well.
        for (const std::string* part : {&*name, &*value})
            for (unsigned char c : *part)
                if (c < 0x20 || c == 0x7F) return std::nullopt;
        pairs.emplace_back(std::move(*name), std::move(*value));
        start = end + 1;
    }
    return pairs;
}

std::string fileURL(const std::filesystem::path& absolutePath) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : absolutePath.string()) {
        if (isUnreservedPathByte(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(digits[c >> 4]);
            url.push_back(digits[c & 0x0F]);
        }
    }
    return url;
}

std::string urlScheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme(url.substr(0, colon));
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (!isSchemeCharacter(scheme[i], i == 0)) return "";
        scheme[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(scheme[i])));
    }
    return scheme;
}

// The scheme keeps its letter case here, unlike in urlScheme, so compare it without regard to
// case.
std::optional<URLParts> parseURL(std::string_view url) {
    URLParts parts;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
    // Refuses spaces and ASCII control characters anywhere in the URL; bytes from 0x80 up pass.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    // The fragment must be cut off before the query, because a '?' after the '#' belongs to the
    // fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        // Without a slash the position is npos, so the authority takes everything left and the
        // path is empty.
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last '@' ends the user information, so an earlier one stays part of the user name or
        // password.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto separator = userinfo.find(':');
            parts.user = std::string(userinfo.substr(0, separator));
            if (separator != std::string_view::npos) parts.password = std::string(userinfo.substr(separator + 1));
        }
        std::string_view host = authority;
        // An IPv6 address has colons of its own, so the port is looked for only after the bracket.
        // "[::1]:8080" gives host "[::1]", brackets included, and port "8080".
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                parts.port = std::string(after.substr(1));
            }
        } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            parts.port = std::string(authority.substr(portColon + 1));
        }
        // Only the digits are checked, not the range, and "host:" gives a port that is present but
        // empty.
        if (parts.port) {
            for (char c : *parts.port)
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
        parts.host = std::string(host);
    }
    parts.path = std::string(rest);
    return parts;
}

// Returns a decoded, normalised path followed by the query and fragment as written, without the
// scheme or host.
std::optional<std::string> standardizedFileURL(std::string_view url) {
    if (urlScheme(url) != "file") return std::nullopt;
    std::string_view rest = url.substr(url.find(':') + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        std::string lowered(host);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Only an empty host or "localhost" in any letter case is accepted, as any other would
        // name a different machine.
        if (!lowered.empty() && lowered != "localhost") return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash);
    }
    std::string suffix;
    // Searched before decoding, so an escaped "%3F" stays in the path and does not start a query.
    auto mark = rest.find_first_of("?#");
    if (mark != std::string_view::npos) {
        suffix = std::string(rest.substr(mark));
        rest = rest.substr(0, mark);
    }
    auto decoded = percentDecode(rest);
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
    // C file functions stop at a NUL, so they would open a different path from the one checked
    // here.
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*decoded).lexically_normal().string() + suffix;
}

}  // namespace karvona
