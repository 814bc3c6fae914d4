#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_helpers.h"

namespace karvona {

// The eight members a tag object may hold, in their canonical order.
inline constexpr const char* kTagKeys[] = {"title", "artist",      "album", "albumArtist",
                                           "year",  "trackNumber", "genre", "comment"};

// A tag object built from any JSON value: only the eight tag keys with string
// values, each cleaned by cleanedTagValue. Never fails.
Json sanitizedTags(const Json& value);

// Line breaks and NUL removed, Zs spaces and tabs trimmed from both ends, cut
// to 500 user-perceived characters.
std::string cleanedTagValue(std::string_view value);

// The track key of a track object's "anchor", or nothing when there is no
// track or its anchor is not a finite, non-negative number.
std::optional<std::string> trackTagKey(const Json* track);

// The tags to write into an exported file: the recording's tags, overlaid with
// the track's own tags, and always a "title" (the track's name or the
// recording's title, cleaned like every tag value, when no tag gives one).
// Never fails.
Json effectiveTags(const Json& document, const Json* track);

// The name of the stored picture the document gives this track ("trackArt"
// under its track key), or nothing.
std::optional<std::string> trackArtworkName(const Json& document, const Json* track);

// "%.6f" as in the POSIX locale, whatever the process locale is.
std::string formatTrackKey(double value);

// A whole track-tag member name read as a number in POSIX syntax (decimal or
// hexadecimal, optional sign and exponent, no leading white space); nothing
// unless it is finite and not negative (negative zero passes).
std::optional<double> parseTrackKeyNumber(std::string_view name);

// The JSON value of a document file, of any type. Throws the file system's
// error, or a PlatformError naming the file when the text is not JSON or
// nests deeper than kJsonNestingLimit.
Json readDocumentFile(const std::filesystem::path& path);

// The first `count` extended grapheme clusters of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace karvona
