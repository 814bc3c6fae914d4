#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvona {

// The tags of a music file that a suggestion is made of.
struct MusicTags {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::vector<std::string> genres;
};

// Decodes the best audio stream of a music file (MP3, FLAC, Ogg Vorbis or
// Opus, MPEG-4 audio, WAVE, whatever FFmpeg reads) at its own sample rate,
// the channels averaged to mono. `begin` gets the rate and the tags before
// any samples; `sink` gets the samples in order and may return false to stop.
// Throws PlatformError when the file cannot be opened or decoded.
void decodeMusicFile(const std::filesystem::path& path,
                     const std::function<void(double sampleRate, const MusicTags& tags)>& begin,
                     const std::function<bool(const float* samples, std::size_t count)>& sink);

// The same from about `from` seconds on, for a look at part of a file: the
// container's seek and timestamps place the first sample (a file without
// timestamps is decoded from its start and counted), and `begin` gets the
// rate and that sample's time before any samples. Tags are not read.
void decodeMusicFileFrom(const std::filesystem::path& path, double from,
                         const std::function<void(double sampleRate, double firstSample)>& begin,
                         const std::function<bool(const float* samples, std::size_t count)>& sink);

// Error domain of the music file decoder.
inline constexpr const char* kMusicDecoderErrorDomain = "music-decoder";

}  // namespace karvona
