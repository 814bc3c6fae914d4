/*
 * Streams PCM buffers into a staging file and delivers it when the recording ends. create()
 * settles the staging path without touching the disk; the first write() opens the file, since the
 * sample rate and channel count are known only then, and later buffers must match it. append()
 * unpacks a capture buffer and passes it to write(), which also keeps the statistics and calls
 * onPCM. finish() closes the file, checks that audio arrived and moves or copies it into place;
 * after that the writer takes no more calls to write() or finish().
 */
#include "audio/pcm_file_writer.h"
#include "common/text.h"

#include <unistd.h>

#include <cmath>
#include <optional>

#include "audio/sample_buffer.h"
#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"

namespace karvona {
namespace {

// N_ only marks the text for translation; _() translates it where it is thrown.
constexpr const char* kFinishedMessage = N_("The recording has already finished.");
std::string noAudioMessage(const std::string& sourceName) {
    // TRANSLATORS: %s is a browser's name ("Firefox") or "your browser".
    return formatText(_("No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the "
                        "sound server is running and that %s is playing."),
                      sourceName.empty() ? std::string(_("your browser")) : sourceName);
}

// The result is ignored because the file may never have been created, as when no buffer arrived.
void removeIgnoringErrors(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The reason is set in front of a period of the message's own, so "Disk full." becomes "Disk full"
// to avoid two in a row.
std::string withoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<PCMFileWriter> PCMFileWriter::create(const std::filesystem::path& destination,
                                                     const AudioExportFormat& format,
                                                     const std::filesystem::path& stagingFolder) {
    format.validateBitrate();
    // Both conditions count: only a .caf destination in the WAV format is working audio. Its
    // staging file takes the caf extension instead of the format's own, and write() and finish()
    // recognise it by that extension.
    const bool workingAudio = destination.extension() == ".caf" && format.kind() == AudioExportFormat::Kind::WAV;
    const std::string extension = workingAudio ? "caf" : format.fileExtension();
    // Working audio is named after its recording, so that what a crashed run
    // leaves behind can be matched with the recording's start document.
    const std::string stem = destination.stem().string();
    // A working file whose name is not a UUID gets a new one, like an export.
    const std::string uuid = workingAudio && isValidUUID(stem) ? stem : newUUID();
    const std::filesystem::path folder = stagingFolder.empty() ? temporaryDirectory() : stagingFolder;
    // std::make_unique can't reach the private constructor.
    return std::unique_ptr<PCMFileWriter>(
        new PCMFileWriter(destination, folder / ("karvona-" + uuid + "." + extension), format));
}

PCMFileWriter::PCMFileWriter(std::filesystem::path destination, std::filesystem::path staging,
                             const AudioExportFormat& format)
    : destination_(std::move(destination)), staging_(std::move(staging)), format_(format) {}

// The file is let go before it is unlinked. finish() sets finished_ before it can fail, so a
// recording that could not be saved is kept.
PCMFileWriter::~PCMFileWriter() {
    file_.reset();
    if (!finished_) removeIgnoringErrors(staging_);
}

void PCMFileWriter::append(const SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.isValid() || !sampleBuffer.dataIsReady()) return;
    const auto& description = sampleBuffer.formatDescription();
    if (!description) return;
    if (sampleBuffer.numSamples() < 1) return;

    const AudioFormat& format = *description;
    const std::uint32_t buffersNeeded = format.interleaved ? 1 : format.channelCount;
    SampleBuffer::AudioBufferList list;
    // Two mismatches are possible. More channels than asked for give an error status; fewer give
    // status 0 with a list that is too short, so the count is compared as well.
    const int status = sampleBuffer.getAudioBufferList(buffersNeeded, list);
    // The wrap fails when the list does not hold one buffer per channel.
    if (status != 0 || list.channels.size() != buffersNeeded)
        throw RecorderError(formatText(_("Cannot read audio buffer (%d)."), status));
    // `list` holds the block until the write has returned.
    write(PCMBuffer::wrapping(format, std::move(list.channels), list.frames));
}

void PCMFileWriter::write(const PCMBuffer& buffer) {
    if (finished_) throw RecorderError(_(kFinishedMessage));
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const AudioFormat& format = buffer.format();
    float* const* channels = buffer.floatChannelData();
    if (format.commonFormat != CommonFormat::Float32 || format.interleaved || !channels)
        throw RecorderError(_("Unsupported incoming PCM format."));

    if (!file_) {
        stats_.sampleRate = format.sampleRate;
        const AudioFileSettings settings = format_.audioFileSettings(format.channelCount, format.sampleRate);
        AudioFileWriter::Options options;
        // The working audio must stay readable if the process dies mid-recording.
        options.keepHeaderCurrent = staging_.extension() == ".caf";
        options.metadata = metadata;
        options.frames = expectedFrames;
        if (!writerRecords.empty() && staging_.extension() != ".caf") {
            // Without a record the file still goes, a day later, as before.
            try {
                // Cuts the eight characters of "karvona-" from the name, which leaves the UUID.
                // The record is made before the file is opened, so that a process killed in
                // between does not leave a file without one.
                record_.hold(writerRecords, staging_.stem().string().substr(std::string_view("karvona-").size()),
                             staging_);
            } catch (const std::exception&) {
            }
        }
        // If opening throws, file_ stays empty and the next write() tries again.
        file_ = AudioFileWriter::open(staging_, settings, options);
    }
    if (!(file_->processingFormat() == format))
        throw RecorderError(_("The source audio format changed; stop and start a new recording."));

    file_->write(buffer);

    // Worked on in local copies, which are stored back after the loop or just before the throw. A
    // sample that is not finite therefore keeps the peak and sum reached so far, while the frame
    // and sample counts stay as they were and onPCM is not called.
    float peak = stats_.peak;
    double sumSquares = stats_.sumSquares;
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        const float* samples = channels[c];
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float sample = samples[i];
            if (!std::isfinite(sample)) {
                stats_.peak = peak;
                stats_.sumSquares = sumSquares;
                throw RecorderError(_("Invalid audio sample."));
            }
            peak = std::max(peak, std::fabs(sample));
            sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
        }
    }
    stats_.peak = peak;
    stats_.sumSquares = sumSquares;
    stats_.frames += frames;
    // Counts the samples of all channels, so 480 stereo frames add 960. Dividing sumSquares by
    // this gives the mean square. The cast comes first so that the product is made in 64 bits.
    stats_.samples += static_cast<std::int64_t>(frames) * format.channelCount;

    // Comes last, so the callback sees statistics that already include this buffer.
    if (onPCM) onPCM(buffer);
}

AudioStats PCMFileWriter::finish() {
    if (finished_) throw RecorderError(_(kFinishedMessage));
    // Set before anything can fail: a failed finish() can't be repeated, and the destructor then
    // leaves the staging file alone.
    finished_ = true;

    auto couldNotSave = [this](const std::exception& error) {
        // TRANSLATORS: %1$s is why, %2$s the file that holds the recording.
        return RecorderError(formatText(_("Could not save: %1$s. Recoverable recording: %2$s"),
                                        withoutFinalPeriod(error.what()), staging_.string()));
    };

    // Held back instead of thrown, because the check for missing audio comes first. A recording
    // without frames has nothing to recover, so its file is removed and the message says that no
    // audio arrived.
    std::optional<RecorderError> closeFailure;
    if (file_) {
        try {
            file_->close();
        } catch (const std::exception& error) {
            closeFailure = couldNotSave(error);
        }
        file_.reset();
    }

    if (stats_.frames < 1) {
        removeIgnoringErrors(staging_);
        throw RecorderError(noAudioMessage(sourceName));
    }
    if (closeFailure) throw *closeFailure;

    try {
        // Working audio never replaces an existing file, while an export does. For an export the
        // order matters: the staging file goes only after the copy has succeeded, and the record
        // only after the staging file. A failed copy skips both, so the file named in the error
        // still exists.
        if (staging_.extension() == ".caf") {
            moveFileWithoutReplacing(staging_, destination_);
        } else {
            replaceWithCopy(staging_, destination_);
            removeIgnoringErrors(staging_);
            record_.release();
        }
    } catch (const std::exception& error) {
        throw couldNotSave(error);
    }
    return stats_;
}

}  // namespace karvona
