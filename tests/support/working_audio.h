#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "audio/audio_file.h"
#include "audio/audio_export_format.h"

namespace karvona::testing {

// Working audio as the capture writes it, 48 kHz stereo 16-bit CAF: a tone
// of the given amplitude, or no frames at all for no seconds.
inline void writeWorkingAudio(const std::filesystem::path& path, double seconds, float amplitude = 0.25f) {
    auto file = AudioFileWriter::open(path, AudioExportFormat::wav().audioFileSettings(2, 48000));
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * 48000));
    if (frames > 0) {
        PCMBuffer buffer(AudioFormat::standard(48000, 2), frames);
        buffer.setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer.floatChannelData()[0][i] = buffer.floatChannelData()[1][i] =
                amplitude * static_cast<float>(std::sin(i * 0.0576));
        file->write(buffer);
    }
    file->close();
}

}  // namespace karvona::testing
