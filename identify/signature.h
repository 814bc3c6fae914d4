#pragma once

#include <filesystem>
#include <optional>

#include "common/json_helpers.h"
#include "identify/fingerprint.h"

namespace karvona {

// An identified stretch lasts at least this long; a longer one is cut.
inline constexpr double kMinimumIdentificationSeconds = 3;
inline constexpr double kMaximumIdentificationSeconds = 12;
inline constexpr std::uint32_t kSignatureReadFrames = 8192;

// The signature of the chosen stretch of a working audio file, mixed down to
// mono. `range` is the request's "track" object, of which only the numbers
// "start" and "end" (seconds) are read. Throws RecorderError "Invalid
// identification range." or "Choose at least three seconds of audio to
// identify.", and passes the audio file's and the generator's errors on.
Signature makeSignature(const std::filesystem::path& audioURL, const std::optional<Json>& range);

}  // namespace karvona
