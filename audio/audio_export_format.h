#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_file.h"

namespace karvona {

// The one value naming an audio file format; bitrates are in bits per second.
class AudioExportFormat {
public:
    enum class Kind { AAC, MP3, WAV, FLAC, Opus };

    static AudioExportFormat aac(std::int64_t bitrate) { return {Kind::AAC, bitrate}; }
    static AudioExportFormat mp3(std::int64_t bitrate) { return {Kind::MP3, bitrate}; }
    static AudioExportFormat wav() { return {Kind::WAV, 0}; }
    static AudioExportFormat flac() { return {Kind::FLAC, 0}; }
    static AudioExportFormat opus(std::int64_t bitrate) { return {Kind::Opus, bitrate}; }

    Kind kind() const { return kind_; }
    // 0 for the lossless formats.
    std::int64_t bitrate() const { return bitrate_; }

    // "m4a", "mp3", "wav", "flac" or "opus".
    std::string fileExtension() const;
    // Throws RecorderError "Unsupported AAC bitrate." / "Unsupported MP3
    // bitrate." / "Unsupported Opus bitrate.".
    void validateBitrate() const;
    // Whether files of this format carry tags and a cover.
    bool isTagged() const { return kind_ != Kind::WAV; }
    // Throws RecorderError "MP3 uses the built-in encoder." for mp3.
    AudioFileSettings audioFileSettings(std::uint32_t channels, double sampleRate) const;

    bool operator==(const AudioExportFormat&) const = default;

private:
    AudioExportFormat(Kind kind, std::int64_t bitrate) : kind_(kind), bitrate_(bitrate) {}

    Kind kind_;
    std::int64_t bitrate_;
};

}  // namespace karvona
