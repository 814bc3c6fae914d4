/*
 * Streams incoming float audio into a temporary staging file and puts the result at the
 * destination when the recording finishes. append() unwraps a sample buffer and hands it to
 * write(), which opens the staging file on the first non-empty block and keeps the running
 * statistics that finish() returns. The staging extension chosen in create() decides the delivery:
 * a .caf is moved and never replaces a file, anything else is copied over the destination.
 * finished_ permits one finish() and no writes after it, and tells the destructor whether the
 * staging file is still its to delete.
 */
#include "capture/pcm_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "capture/sample_buffer.h"
#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"

namespace karvona {
namespace {

constexpr const char* kFinishedMessage = "The recording has already finished.";
std::string noAudioMessage(const std::string& sourceName) {
    return "No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound "
           "server is running and that " +
           sourceName + " is playing.";
}

// Closes its descriptor on scope exit, including when throwFileError unwinds. Copying is disabled
// so that two owners never close the same number.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes now, reporting a failure (a late write error shows up here).
    int close() {
        int result = ::close(fd);
        // Cleared even when the close failed: the number may be reused at once, and the destructor
        // must not close someone else's file.
        fd = -1;
        return result;
    }
};

void removeIgnoringErrors(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Copies every byte of `from` into the open `out` and flushes it to disk.
void copyContent(const std::filesystem::path& from, const std::filesystem::path& to, int out) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throwFileError(errno, "Could not read", from.string());
    std::vector<char> chunk(1 << 20);
    for (;;) {
        ssize_t got = ::read(in.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, "Could not read", from.string());
        }
        if (got == 0) break;
        // write() may take fewer bytes than offered. If it takes 1,000,000 of 1,048,576, the next
        // round offers the remaining 48,576 from that offset.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, chunk.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throwFileError(errno, "Could not write", to.string());
            }
            done += put;
        }
    }
    // The staging file, the only other copy, is deleted next.
    if (::fsync(out) != 0) throwFileError(errno, "Could not write", to.string());
}

// A move that never replaces an existing destination. Across file systems it
// copies into a destination created exclusively and then deletes the source.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameNoReplace(from, to) == 0) return;
    int err = errno;
    if (err == EPERM || err == ENOTSUP) err = EXDEV;  // no hard links here either
    if (err != EXDEV) throwFileError(err, "Could not move the recording to", to.string());

    struct stat source {};
    // The copy asks for the source's permission bits, as a rename would have kept them; the umask
    // still applies.
    const mode_t mode = ::stat(from.c_str(), &source) == 0 ? (source.st_mode & 0777) : 0644;
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // An existing destination ends here, outside the try block, so the cleanup below can't delete
    // a file this call didn't create.
    if (out.fd < 0) throwFileError(errno, "Could not move the recording to", to.string());
    try {
        copyContent(from, to, out.fd);
        // Closed explicitly before the source is removed, because the destructor would swallow an
        // error.
        if (out.close() != 0) throwFileError(errno, "Could not write", to.string());
    } catch (...) {
        removeIgnoringErrors(to);  // ours: it was created exclusively above
        throw;
    }
    removeIgnoringErrors(from);
}

// A plain, non-atomic write of the staging file's bytes over the destination.
void copyReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) throwFileError(errno, "Could not write", to.string());
    copyContent(from, to, out.fd);
    if (out.close() != 0) throwFileError(errno, "Could not write", to.string());
}

// Lets an error text sit inside a longer message: "Disk full." becomes "Could not save: Disk full.
// Recoverable recording: …" without a doubled period.
std::string withoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<PCMFileWriter> PCMFileWriter::create(const std::filesystem::path& destination,
                                                     const AudioExportFormat& format) {
    format.validateBitrate();
    // A .caf destination combined with the WAV kind means working audio, which is staged as .caf
    // too; otherwise the format names the extension.
    const bool workingAudio =
        destination.extension() == ".caf" && format.kind() == AudioExportFormat::Kind::WAV;
    const std::string extension = workingAudio ? "caf" : format.fileExtension();
    return std::unique_ptr<PCMFileWriter>(
        new PCMFileWriter(destination, temporaryFilePath("karvona-", "." + extension), format));
}

PCMFileWriter::PCMFileWriter(std::filesystem::path destination, std::filesystem::path staging,
                             const AudioExportFormat& format)
    : destination_(std::move(destination)), staging_(std::move(staging)), format_(format) {}

PCMFileWriter::~PCMFileWriter() {
    // The file is released before its path is unlinked. After finish(), even a failed one, the
    // staging file is left alone, since the error message may have named it as recoverable.
    file_.reset();
    if (!finished_) removeIgnoringErrors(staging_);
}

void PCMFileWriter::append(const SampleBuffer& sampleBuffer) {
    // Buffers that are invalid, not ready, without a format or without samples are skipped
    // silently rather than ending the recording.
    if (!sampleBuffer.isValid() || !sampleBuffer.dataIsReady()) return;
    const auto& description = sampleBuffer.formatDescription();
    if (!description) return;
    if (sampleBuffer.numSamples() < 1) return;

    const AudioFormat& format = *description;
    // Interleaved audio shares one buffer, while planar audio has one per channel, so planar
    // stereo needs two.
    const std::uint32_t buffersNeeded = format.interleaved ? 1 : format.channelCount;
    SampleBuffer::AudioBufferList list;
    const int status = sampleBuffer.getAudioBufferList(buffersNeeded, list);
    // The wrap fails when the list does not hold one buffer per channel.
    if (status != 0 || list.channels.size() != buffersNeeded)
        throw RecorderError("Cannot read audio buffer (" + std::to_string(status) + ").");
    // `list` holds the block until the write has returned.
    write(PCMBuffer::wrapping(format, std::move(list.channels), list.frames));
}

void PCMFileWriter::write(const PCMBuffer& buffer) {
    if (finished_) throw RecorderError(kFinishedMessage);
    const std::uint32_t frames = buffer.frameLength();
    // Empty blocks return before the file is opened, so they neither create a staging file nor fix
    // the format.
    if (frames == 0) return;
    const AudioFormat& format = buffer.format();
    float* const* channels = buffer.floatChannelData();
    if (format.commonFormat != CommonFormat::Float32 || format.interleaved || !channels)
        throw RecorderError("Unsupported incoming PCM format.");

    // The first block with frames sets the channel count and sample rate for the whole file; later
    // blocks must match its processing format exactly.
    if (!file_) {
        stats_.sampleRate = format.sampleRate;
        const AudioFileSettings settings = format_.audioFileSettings(format.channelCount, format.sampleRate);
        AudioFileWriter::Options options;
        // The working audio must stay readable if the process dies mid-recording.
        options.keepHeaderCurrent = staging_.extension() == ".caf";
        file_ = AudioFileWriter::open(staging_, settings, options);
    }
    if (!(file_->processingFormat() == format))
        throw RecorderError("The source audio format changed; stop and start a new recording.");

    file_->write(buffer);

    float peak = stats_.peak;
    double sumSquares = stats_.sumSquares;
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        const float* samples = channels[c];
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float sample = samples[i];
            // Tested before the sums because NaN would slip past std::max, which keeps the old
            // peak, yet turn sumSquares into NaN for good.
            if (!std::isfinite(sample)) {
                stats_.peak = peak;
                stats_.sumSquares = sumSquares;
                throw RecorderError("Invalid audio sample.");
            }
            peak = std::max(peak, std::fabs(sample));
            sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
        }
    }
    stats_.peak = peak;
    stats_.sumSquares = sumSquares;
    stats_.frames += frames;
    // Frames count moments and samples count values: 480 stereo frames add 480 and 960. Widening
    // first keeps the product from wrapping at 32 bits.
    stats_.samples += static_cast<std::int64_t>(frames) * format.channelCount;

    // The listener runs last, so it sees only blocks that were written and counted; a block that
    // threw never reaches it.
    if (onPCM) onPCM(buffer);
}

AudioStats PCMFileWriter::finish() {
    if (finished_) throw RecorderError(kFinishedMessage);
    // Set before anything can throw: a failed finish can't be retried, and the destructor then
    // keeps the staging file.
    finished_ = true;

    auto couldNotSave = [this](const std::exception& error) {
        return RecorderError("Could not save: " + withoutFinalPeriod(error.what()) +
                             ". Recoverable recording: " + staging_.string());
    };

    // A close error is held back, because a recording without frames should report missing audio
    // instead.
    std::optional<RecorderError> closeFailure;
    if (file_) {
        try {
            file_->close();
        } catch (const std::exception& error) {
            closeFailure = couldNotSave(error);
        }
        file_.reset();
    }

    // Nothing has touched the destination yet, so an existing file there survives. The staging
    // file holds no counted audio and is dropped.
    if (stats_.frames < 1) {
        removeIgnoringErrors(staging_);
        throw RecorderError(noAudioMessage(sourceName));
    }
    if (closeFailure) throw *closeFailure;

    try {
        if (staging_.extension() == ".caf") {
            moveWithoutReplacing(staging_, destination_);
        } else {
            copyReplacing(staging_, destination_);
            // Reached only after the copy was flushed and closed. If the copy throws, the staging
            // file stays and the error names it.
            removeIgnoringErrors(staging_);
        }
    } catch (const std::exception& error) {
        throw couldNotSave(error);
    }
    return stats_;
}

}  // namespace karvona
