#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "common/json_helpers.h"

namespace karvona {

// The product's web address, written as the encoder URL of every MP3 tag.
inline constexpr const char* kEncoderURL = "https://karvona.app/";

// A track's tags: tag key to text.
using TagSet = std::map<std::string, std::string>;

// The string members of a tag object; other members are left out.
TagSet tagSetFromJson(const Json& tags);

// An ID3v2.4 tag (UTF-8 text frames, synchsafe sizes, no padding) holding the
// eight tag keys that have a non-empty value, then the encoder frames "TSSE"
// (with LAME's version) and "WXXX" (kEncoderURL), then, when given, the
// front cover as "APIC".
std::vector<std::uint8_t> buildID3Tag(const TagSet& tags, const EmbeddedPicture* picture = nullptr);

}  // namespace karvona
