#pragma once

#include <lame/lame.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_file.h"
#include "common/log.h"
#include "common/writer_records.h"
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
void encodeMP3(AudioFileReader& file, std::int64_t frames, std::int64_t kbps, const std::filesystem::path& destination,
               const TagSet& tags, const std::function<bool()>& isCancelled,
               const std::function<void(double)>& reportProgress, Log* log, LameLibrary& lame = systemLame(),
               const EmbeddedPicture* picture = nullptr, const std::filesystem::path& writerRecords = {});

// Samples of one MP3 frame at the rates LAME codes as they come (32, 44.1
// and 48 kHz).
inline constexpr std::int64_t kMP3FrameSamples = 1152;

// Where a range of this format may be cut so that its pieces, encoded on
// their own, join into the very frames one encodeMP3 run writes: on
// multiples of `grain` samples from the range's start, each piece but the
// first encoded from `preRoll` samples before it (both multiples of
// kMP3FrameSamples). Absent when LAME would resample the audio, code frames
// of another length, or refuse the format.
struct MP3PieceGrid {
    std::int64_t grain = kMP3FrameSamples;
    std::int64_t preRoll = 0;
};
std::optional<MP3PieceGrid> mp3PieceGrid(const AudioFormat& format, std::int64_t kbps);

// One range encoded as MP3 in pieces, several at once, then joined into the
// file encodeMP3 writes for the whole range. Without the bit reservoir every
// frame holds all of its own bits, so pieces concatenate: a piece is encoded
// from a little before it, for the encoder's filters and loudness tracking to
// reach the state they have there in one run, and the frames of that pre-roll
// are dropped; it also reads a little past its end, which the frames at its
// end look ahead to.
class MP3Pieces {
public:
    // The range is `frames` frames from frame `rangeStart` of working audio
    // at `sampleRate`; pieces begin at `starts` (0 first, ascending,
    // multiples of grid.grain below `frames`).
    MP3Pieces(const MP3PieceGrid& grid, std::int64_t kbps, double sampleRate, std::int64_t rangeStart,
              std::int64_t frames, std::vector<std::int64_t> starts, Log* log);
    // Removes the files of pieces that were not joined; logs an interrupted
    // run when the join never completed.
    ~MP3Pieces();
    MP3Pieces(const MP3Pieces&) = delete;
    MP3Pieces& operator=(const MP3Pieces&) = delete;

    std::size_t count() const { return starts_.size(); }
    // Frames of the range that piece `index` covers.
    std::int64_t frames(std::size_t index) const;

    // Encodes piece `index` from `file` into a temporary file of its own.
    // Different pieces may be encoded on different threads at once. Throws
    // what encodeMP3 throws for the same audio.
    void encode(std::size_t index, AudioFileReader& file, const std::function<bool()>& isCancelled,
                const std::function<void(double)>& reportProgress, LameLibrary& lame = systemLame());

    // Once every piece is encoded: the ID3 tag and the pieces' frames, in
    // order, copied to `destination` once complete, as encodeMP3 does
    // (including its cancel, its message for a failed copy and its log line).
    void join(const TagSet& tags, const EmbeddedPicture* picture, const std::filesystem::path& destination,
              const std::function<bool()>& isCancelled);

    // Where the temporary files are held in writer records, as
    // PCMFileWriter's are; set before the first piece is encoded.
    std::filesystem::path writerRecords;

private:
    MP3PieceGrid grid_;
    std::int64_t kbps_;
    double sampleRate_;
    std::int64_t rangeStart_;
    std::int64_t frames_;
    std::vector<std::int64_t> starts_;
    std::vector<std::filesystem::path> files_;            // one per piece once encoded
    std::vector<std::unique_ptr<WriterRecord>> records_;  // theirs, let go of after them
    Log* log_;
    std::chrono::steady_clock::time_point began_;
    bool logged_ = false;
};

}  // namespace karvona
