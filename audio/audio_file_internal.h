#pragma once

// Shared by the audio_file_*.cpp sources only.

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string>

#include "audio/audio_file.h"

namespace karvona::audio_file_detail {

// "<action> “<path>”: <reason>." in the audio file error domain. A trailing
// period of reason is dropped so that library texts do not end in "..".
[[noreturn]] void fail(long code, const std::string& action, const std::filesystem::path& path, std::string reason);

// Fails with "Could not write to the audio file …" unless the file is open
// and the buffer in its processing format.
void checkWritable(const PCMBuffer& buffer, const AudioFormat& format, const std::filesystem::path& path, bool closed);

// Integral rate in 1...INT_MAX, or 0 when the rate cannot be stored.
int storableSampleRate(double sampleRate);

std::unique_ptr<AudioFileWriter> openPCMWriter(const std::filesystem::path& path, bool caf,
                                               const AudioFileSettings& settings,
                                               const AudioFileWriter::Options& options);
std::unique_ptr<AudioFileWriter> openAACWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                               const AudioFileMetadata& metadata);
// FLAC is encoded in pieces of `blocks` blocks of 4096 frames, up to `jobs`
// at once (0: one per core, at most 8).
struct FLACPieces {
    std::uint32_t blocks = 64;
    unsigned jobs = 0;
};
std::unique_ptr<AudioFileWriter> openFLACWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                const AudioFileMetadata& metadata, FLACPieces pieces = {});
std::unique_ptr<AudioFileWriter> openOpusWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                const AudioFileMetadata& metadata);

// The 16-bit integer value a float sample is stored as: scaled by 32768,
// rounded, clipped; NaN as 0. Values read back from a 16-bit file map to
// themselves.
std::int16_t int16Sample(float value);

// The Vorbis comment field name of a tag key ("title" → "TITLE"), or null.
const char* vorbisCommentName(const std::string& key);

// The METADATA_BLOCK_PICTURE body that FLAC stores as a block and Ogg
// streams as a base64 comment: a front cover with its type and size.
std::string flacPictureBlock(const EmbeddedPicture& picture);
std::unique_ptr<AudioFileReader> openPCMReader(const std::filesystem::path& path);

// Opens a writer of type W, removing the file it created when that fails.
template <typename W, typename... Extra>
std::unique_ptr<AudioFileWriter> openOrRemove(const std::filesystem::path& path, const AudioFileSettings& settings,
                                              const AudioFileMetadata& metadata, Extra&&... extra) {
    auto writer = std::make_unique<W>(path, std::forward<Extra>(extra)...);
    try {
        writer->open(settings, metadata);
    } catch (...) {
        const bool created = writer->createdFile();
        writer.reset();
        std::error_code ignored;
        if (created) std::filesystem::remove(path, ignored);
        throw;
    }
    return writer;
}

}  // namespace karvona::audio_file_detail
