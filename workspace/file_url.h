#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvona {

// "file://" + the percent-encoded absolute path.
std::string fileURL(const std::filesystem::path& absolutePath);

// A comparable form of a file URL: its percent-decoded, lexically normalised
// path (with any query and fragment kept). Nothing for other schemes, for a
// remote host and for malformed escapes.
std::optional<std::string> standardizedFileURL(std::string_view url);

// The URL's scheme in lower case, or "" when it has none.
std::string urlScheme(std::string_view url);

}  // namespace karvona
