#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// `text` with every byte but the unreserved ones (letters, digits, "-._~")
// percent-encoded, for a query value.
std::string percentEncodeComponent(std::string_view text);

// The name=value pairs of a query ("a=1&b=x%20y"), in order, values decoded.
// Nothing when a pair has no "=", a name is empty, an escape is malformed,
// or a decoded value is not UTF-8 or holds a control character.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isValidUTF8(std::string_view text);

// "file://" + the percent-encoded absolute path.
std::string fileURL(const std::filesystem::path& absolutePath);

// A comparable form of a file URL: its percent-decoded, lexically normalised
// path (with any query and fragment kept). Nothing for other schemes, for a
// remote host and for malformed escapes.
std::optional<std::string> standardizedFileURL(std::string_view url);

}  // namespace karvona
