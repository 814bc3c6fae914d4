#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_file.h"
#include "audio/audio_export_format.h"
#include "common/writer_records.h"

namespace karvona {

class SampleBuffer;

// Summary of what a PCM file writer wrote.
struct AudioStats {
    std::int64_t frames = 0;
    double sampleRate = 48000.0;
    float peak = 0;
    double sumSquares = 0;
    std::int64_t samples = 0;

    double duration() const { return static_cast<double>(frames) / sampleRate; }
};

// Writes a stream of float PCM buffers into a staging file and moves it to the
// destination only on a successful finish(), so a failed or abandoned
// recording never damages an existing file. The working audio of a recording
// (a ".caf" destination in the wav format) is staged as
// "karvona-<recording id>.caf", on the library's file system when the owner
// names its staging folder; it moves into place by rename. Other files are
// staged as "karvona-<new UUID>.<extension>" and copied over their
// destination only once complete.
//
// Not thread-safe: every call, and onPCM, runs in the owner's one serial
// context.
class PCMFileWriter {
public:
    // Throws RecorderError when the format's bitrate is not allowed. Creates
    // no file. The staging file goes into stagingFolder, or the temporary
    // directory when that is empty.
    static std::unique_ptr<PCMFileWriter> create(const std::filesystem::path& destination,
                                                 const AudioExportFormat& format,
                                                 const std::filesystem::path& stagingFolder = {});
    // Closes the file if open; deletes the staging file unless finish() ran.
    ~PCMFileWriter();
    PCMFileWriter(const PCMFileWriter&) = delete;
    PCMFileWriter& operator=(const PCMFileWriter&) = delete;

    // Writes the audio of a capture sample buffer, wrapped in place. Invalid,
    // not ready, formatless and empty sample buffers are ignored. Throws
    // RecorderError "Cannot read audio buffer (<status>)." or write()'s errors.
    void append(const SampleBuffer& sampleBuffer);
    // Appends one float, non-interleaved buffer and updates stats(). Throws
    // RecorderError, or PlatformError from the file layer; the writer stays
    // usable after a failure (except after finish()).
    void write(const PCMBuffer& buffer);
    // Completes the file, moves it to the destination and returns the final
    // stats. Throws RecorderError; after a failed move the staging file is
    // kept and named in the message.
    AudioStats finish();

    const AudioStats& stats() const { return stats_; }
    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& staging() const { return staging_; }
    const AudioExportFormat& format() const { return format_; }
    bool finished() const { return finished_; }

    // Tags and a cover for formats that carry them; read when the first
    // buffer opens the file.
    AudioFileMetadata metadata;
    // The frames that will be written, when known; read with the metadata.
    std::optional<std::int64_t> expectedFrames;
    // A folder of writer records (see WriterRecord): set before the first
    // write, an export's staging file is held in a record there, so that
    // what a killed export staged goes at the next launch. Not for working
    // audio, which is recovered.
    std::filesystem::path writerRecords;

    // Called with every buffer just written, before write() returns.
    std::function<void(const PCMBuffer&)> onPCM;
    // The program whose audio is written, as finish() names it when nothing
    // arrived; empty when it is not known.
    std::string sourceName;

private:
    PCMFileWriter(std::filesystem::path destination, std::filesystem::path staging, const AudioExportFormat& format);

    std::filesystem::path destination_;
    std::filesystem::path staging_;
    AudioExportFormat format_;
    std::unique_ptr<AudioFileWriter> file_;
    AudioStats stats_;
    bool finished_ = false;
    // Let go of after the staging file is gone or kept on purpose.
    WriterRecord record_;
};

}  // namespace karvona
