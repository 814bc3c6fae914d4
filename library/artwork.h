#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_file.h"

namespace karvona {

// The largest picture kept for a track.
inline constexpr std::size_t kArtworkByteLimit = 10 * 1024 * 1024;

// PNG or JPEG bytes with their type and size read from the image's header;
// nothing for anything else (or an image beyond kArtworkByteLimit). Only
// the header is read: the bytes are embedded as they are, never decoded.
std::optional<EmbeddedPicture> sniffPicture(std::string bytes);

// The name a stored picture gets: a digest of its bytes and the extension of
// its type ("3f9a….png"), so that the same picture is stored once.
std::string artworkFileName(const EmbeddedPicture& picture);

// Whether `name` has the form artworkFileName gives, so that a name coming
// from a document or the page can never point outside the artwork folder.
bool isArtworkFileName(std::string_view name);

// The picture in a regular file, read only when it is no larger than
// kArtworkByteLimit; nothing for anything else.
std::optional<EmbeddedPicture> readPictureFile(const std::filesystem::path& path);

}  // namespace karvona
