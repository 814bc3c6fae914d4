/*
 * Turns absolute paths into file URLs and reduces file URLs to a path that can be compared.
 * Encoding works byte by byte; the way back checks the scheme and host, sets any query or fragment
 * aside, then decodes and normalises the rest. It all works on text alone: the disk is not
 * consulted, so files need not exist and symbolic links are not resolved.
 */
#include "workspace/file_url.h"

#include <algorithm>
#include <cctype>

namespace karvona {
namespace {

// The percent sign, "?" and "#" are left out on purpose: written raw, they would be read back as
// an escape or as the start of a query or fragment.
bool isUnreservedPathByte(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' ||
           c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" at the end is refused, "%41" decodes to "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

std::string fileURL(const std::filesystem::path& absolutePath) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, so that bytes above 127 give valid indexes into digits: 0xC3 becomes "%C3", from
    // 12 and 3.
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
    // A leading colon counts as no scheme, which also ensures that scheme[0] exists below.
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
    for (char& c : scheme) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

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
        if (!lowered.empty() && lowered != "localhost") return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash);
    }
    std::string suffix;
    // Split off before decoding, so an escaped mark stays in the path: "/a%3Fb?x" gives the path
    // "/a?b" and the suffix "?x".
    auto mark = rest.find_first_of("?#");
    if (mark != std::string_view::npos) {
        suffix = std::string(rest.substr(mark));
        rest = rest.substr(0, mark);
    }
    auto decoded = percentDecode(rest);
    // Also refuses relative forms such as "file:a".
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
    // An escaped zero byte would end the path early wherever it is read as a C string.
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*decoded).lexically_normal().string() + suffix;
}

}  // namespace karvona
