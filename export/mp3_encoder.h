#pragma once

#include <lame/lame.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "audio/audio_file.h"
#include "common/log.h"
#include "export/id3_tag.h"

namespace karvona {

// The libmp3lame calls the encoder makes, one virtual per call so that tests
// can watch or refuse single calls. The defaults call the library.
class LameLibrary {
public:
    virtual ~LameLibrary() = default;
    virtual lame_t init();
    virtual int setInSamplerate(lame_t handle, int rate);
    virtual int setNumChannels(lame_t handle, int channels);
    virtual int setBrate(lame_t handle, int kbps);
    virtual int setVBR(lame_t handle, vbr_mode mode);
    virtual int setQuality(lame_t handle, int quality);
    virtual int setMode(lame_t handle, MPEG_mode mode);
    virtual int setBWriteVbrTag(lame_t handle, int write);
    virtual int setDisableReservoir(lame_t handle, int disable);
    virtual int initParams(lame_t handle);
    virtual int encodeBufferIeeeFloat(lame_t handle, const float* left, const float* right, int frames,
                                      unsigned char* output, int outputSize);
    virtual int encodeFlush(lame_t handle, unsigned char* output, int outputSize);
    virtual int close(lame_t handle);
};

// The real library.
LameLibrary& systemLame();

inline constexpr std::uint32_t kMP3ChunkFrames = 18432;
// LAME's worst case for one chunk: 1.25 × 18432 + 7200 bytes.
inline constexpr int kMP3OutputBufferBytes = 30240;

// Encodes `frames` frames from the reader's current position as constant
// bitrate MP3 (no info frame, no bit reservoir) behind an ID3v2.4 tag of
// `tags` (and the cover `picture`), in a temporary file that is copied to `destination` once complete.
// Throws RecorderError, or passes file errors through. When the copy fails,
// the temporary file is kept and named in the message. Writes one
// "MP3Export" line to `log` (when given) whatever the outcome.
void encodeMP3(AudioFileReader& file, std::int64_t frames, std::int64_t kbps,
               const std::filesystem::path& destination, const TagSet& tags,
               const std::function<bool()>& isCancelled,
               const std::function<void(double)>& reportProgress, Log* log,
               LameLibrary& lame = systemLame(), const EmbeddedPicture* picture = nullptr);

}  // namespace karvona
