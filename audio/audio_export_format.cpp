/*
 * Maps an export format to its file extension, its permitted bitrates and the settings an audio
 * file writer takes. The checks are separate: building a format or asking for its settings doesn't
 * validate the bitrate, so validateBitrate has to be called for that. MP3 has no writer settings
 * and is refused there.
 */
#include "audio/audio_export_format.h"
#include "common/text.h"

#include <algorithm>
#include <array>

#include "common/recorder_error.h"

namespace karvona {
namespace {

// Bitrates must match an entry exactly, with no rounding to the nearest: 192000 passes for AAC and
// Opus but not for MP3, and 320000 passes for MP3 alone.
constexpr std::array<std::int64_t, 3> kAACBitrates{128000, 192000, 256000};
constexpr std::array<std::int64_t, 3> kMP3Bitrates{128000, 256000, 320000};
constexpr std::array<std::int64_t, 3> kOpusBitrates{128000, 192000, 256000};

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& list, std::int64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string AudioExportFormat::fileExtension() const {
    switch (kind_) {
        case Kind::AAC: return "m4a";
        case Kind::MP3: return "mp3";
        case Kind::WAV: return "wav";
        case Kind::FLAC: return "flac";
        case Kind::Opus: return "opus";
    }
    // Reached only by a value outside the enumeration.
    return "wav";
}

// WAV and FLAC pass whatever their bitrate, which their factories set to 0.
void AudioExportFormat::validateBitrate() const {
    if (kind_ == Kind::AAC && !contains(kAACBitrates, bitrate_)) throw RecorderError(_("Unsupported AAC bitrate."));
    if (kind_ == Kind::MP3 && !contains(kMP3Bitrates, bitrate_)) throw RecorderError(_("Unsupported MP3 bitrate."));
    if (kind_ == Kind::Opus && !contains(kOpusBitrates, bitrate_)) throw RecorderError(_("Unsupported Opus bitrate."));
}

AudioFileSettings AudioExportFormat::audioFileSettings(std::uint32_t channels, double sampleRate) const {
    AudioFileSettings settings;
    settings.sampleRate = sampleRate;
    settings.channels = channels;
    switch (kind_) {
        case Kind::MP3: throw RecorderError(_("MP3 uses the built-in encoder."));
        case Kind::AAC:
            settings.codec = AudioCodec::AAC;
            settings.bitRate = bitrate_;
            // Opus below doesn't set this and keeps the default of AudioFileSettings.
            settings.constantBitRate = true;
            break;
        case Kind::WAV:
            settings.codec = AudioCodec::LinearPCM;
            settings.bitDepth = 16;
            settings.isFloat = false;
            settings.isBigEndian = false;
            break;
        case Kind::FLAC:
            settings.codec = AudioCodec::FLAC;
            settings.bitDepth = 16;
            break;
        case Kind::Opus:
            settings.codec = AudioCodec::Opus;
            settings.bitRate = bitrate_;
            break;
    }
    return settings;
}

}  // namespace karvona
