#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvona {

// The parts of a URL in the generic syntax; what was not there is none.
// Nothing is decoded.
struct URLParts {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Nothing for a URL without a valid scheme, with control characters or
// spaces, an unclosed IPv6 host or a port that is not digits.
std::optional<URLParts> parseURL(std::string_view url);

// The URL's scheme in lower case, or "" when it has none.
std::string urlScheme(std::string_view url);

// "%41" → "A"; nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// "file://" + the percent-encoded absolute path.
std::string fileURL(const std::filesystem::path& absolutePath);

// A comparable form of a file URL: its percent-decoded, lexically normalised
// path (with any query and fragment kept). Nothing for other schemes, for a
// remote host and for malformed escapes.
std::optional<std::string> standardizedFileURL(std::string_view url);

}  // namespace karvona
