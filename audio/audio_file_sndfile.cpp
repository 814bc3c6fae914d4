// CAF and WAVE files of 16-bit integer PCM through libsndfile.

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audio_file_internal.h"
#include "common/text.h"

namespace karvona::audio_file_detail {
namespace {

// 16-bit full scale. The reader divides by the same figure, so a sample keeps
// its value to within half a step on the way through a file.
constexpr float kInt16Scale = 32768.0f;

// Copies libsndfile's text into a string, so the message no longer depends on the handle.
std::string sndfileError(SNDFILE* file) { return sf_strerror(file); }

// Opens with close-on-exec so that child processes never inherit audio files.
int openDescriptor(const std::filesystem::path& path, int flags) {
    // The mode takes effect only when flags contain O_CREAT, and the process umask still applies
    // to it.
    return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
}

// Owns the libsndfile handle from construction on; a null file_ means closed. write() scales and
// interleaves a whole buffer, hands it over in one call and counts its frames in written_, which
// is compared with mostFrames_ before the next write.
class PCMFileWriterImpl final : public AudioFileWriter {
public:
    // A plain WAVE file takes at most mostFrames; -1 for no bound.
    PCMFileWriterImpl(std::filesystem::path path, SNDFILE* file, const AudioFormat& format, std::int64_t mostFrames)
        : path_(std::move(path)), file_(file), format_(format), mostFrames_(mostFrames) {}

    // Closes a file that close() was not called for. The result is dropped here, so callers that
    // need to know whether the file was completed must call close().
    ~PCMFileWriterImpl() override {
        if (file_) sf_close(file_);
    }

    const AudioFormat& processingFormat() const override { return format_; }

    void write(const PCMBuffer& buffer) override {
        const std::string action = _("Could not write to the audio file");
        checkWritable(buffer, format_, path_, !file_);
        const std::uint32_t frames = buffer.frameLength();
        if (frames == 0) return;
        // Checked before any sample is passed on, so a refused buffer adds nothing to the file. A
        // buffer that ends exactly at the limit is accepted.
        if (mostFrames_ >= 0 && written_ + frames > mostFrames_)
            fail(0, action, path_, _("a WAV file of this length would pass the format's 4 GB limit"));
        const std::uint32_t channels = format_.channelCount;
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        // The scratch buffer only grows. Leftovers from a longer earlier write do no harm, since
        // the write below is bounded by frames.
        if (interleaved_.size() < count) interleaved_.resize(count);
        float* const* source = buffer.floatChannelData();
        // Channel c starts at slot c and advances by the channel count: in stereo, frame 3 of
        // channel 1 lands in slot 3 * 2 + 1 = 7.
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* in = source[c];
            float* out = interleaved_.data() + c;
            for (std::uint32_t i = 0; i < frames; ++i, out += channels) {
                // Out-of-range values are clipped by libsndfile; NaN has no
                // integer value, so it is stored as silence.
                const float v = in[i];
                *out = std::isnan(v) ? 0.0f : v * kInt16Scale;
            }
        }
        const sf_count_t written = sf_writef_float(file_, interleaved_.data(), frames);
        // A short count can come without an error code, in which case the message speaks of a
        // partial write. written_ advances only after a complete one.
        if (written != static_cast<sf_count_t>(frames)) {
            int err = sf_error(file_);
            fail(err, action, path_, err ? sndfileError(file_) : _("the disk accepted only part of the audio"));
        }
        written_ += frames;
    }

    void close() override {
        // A second close() does nothing. file_ is cleared before sf_close() so that the destructor
        // does not close the handle again when fail() throws.
        if (!file_) return;
        SNDFILE* file = file_;
        file_ = nullptr;
        int err = sf_close(file);
        // The handle is gone by now, so the text is looked up from the error number.
        if (err != 0) fail(err, _("Could not complete the audio file"), path_, sf_error_number(err));
    }

private:
    std::filesystem::path path_;
    SNDFILE* file_;
    AudioFormat format_;
    // Limit on the total number of frames over all writes, not on a single buffer.
    std::int64_t mostFrames_;
    std::int64_t written_ = 0;
    std::vector<float> interleaved_;
};

// Owns the libsndfile handle and keeps position_ in step with libsndfile's own read position.
// read() and direct callers both go through readInterleaved(), the one place where reading
// advances position_.
class PCMFileReaderImpl final : public AudioFileReader {
    // N_ only marks the text for translation; _() looks it up where the error is raised.
    static constexpr const char* kReadAction = N_("Could not read the audio file");

public:
    PCMFileReaderImpl(std::filesystem::path path, SNDFILE* file, const SF_INFO& info)
        : path_(std::move(path)),
          file_(file),
          format_(AudioFormat::standard(info.samplerate, static_cast<std::uint32_t>(info.channels))),
          length_(info.frames) {}

    ~PCMFileReaderImpl() override { sf_close(file_); }

    const AudioFormat& processingFormat() const override { return format_; }
    std::int64_t length() const override { return length_; }
    std::int64_t framePosition() const override { return position_; }

    void setFramePosition(std::int64_t frame) override {
        // frame == length_ is allowed and puts the position at the end, where the next read
        // returns 0 frames.
        if (frame < 0 || frame > length_)
            fail(0, _("Could not seek in the audio file"), path_,
                 formatText(_("frame %1$d lies outside its %2$d frames"), frame, length_));
        if (sf_seek(file_, frame, SEEK_SET) != frame)
            fail(sf_error(file_), _("Could not seek in the audio file"), path_, sndfileError(file_));
        // Reached only after a successful seek, so a failure leaves the reported position as it
        // was.
        position_ = frame;
    }

    // Fills the buffer from its start with up to the requested frames, replacing what it held, and
    // returns how many arrived. The request is cut to the buffer's capacity, so a smaller result
    // does not by itself mean the end of the file.
    std::uint32_t read(PCMBuffer& buffer, std::uint32_t frames) override {
        float* const* target = buffer.floatChannelData();
        if (!target || buffer.format().channelCount != format_.channelCount)
            fail(
                0, _(kReadAction), path_,
                formatText(_("the buffer is not in the file's processing format (%s)"), buffer.format().description()));
        frames = std::min(frames, buffer.frameCapacity());
        const std::uint32_t channels = format_.channelCount;
        std::uint32_t got;
        // Mono data is the same interleaved or planar, so it is read straight into the caller's
        // channel without the scratch copy.
        if (channels == 1) {
            got = readInterleaved(target[0], frames);
        } else {
            const std::size_t count = static_cast<std::size_t>(frames) * channels;
            if (interleaved_.size() < count) interleaved_.resize(count);
            got = readInterleaved(interleaved_.data(), frames);
            // Only the frames that arrived are spread over the channels; the scratch buffer beyond
            // them may hold old samples.
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float* in = interleaved_.data() + c;
                float* out = target[c];
                for (std::uint32_t i = 0; i < got; ++i, in += channels) out[i] = *in;
            }
        }
        buffer.setFrameLength(got);
        return got;
    }

    // Reads from the current position; destination must have room for frames times the channel
    // count floats. The result falls short of the request at the end of the file and is 0 once
    // there.
    std::uint32_t readInterleaved(float* destination, std::uint32_t frames) override {
        // Comes before the null check, so an empty request is valid even without an array.
        if (frames == 0) return 0;
        if (!destination) fail(0, _(kReadAction), path_, _("there is no array to read into"));
        const sf_count_t got = sf_readf_float(file_, destination, frames);
        // A short read is normal at the end of the file; only libsndfile's error state tells a
        // failure apart from it.
        if (got < static_cast<sf_count_t>(frames) && sf_error(file_) != SF_ERR_NO_ERROR)
            fail(sf_error(file_), _(kReadAction), path_, sndfileError(file_));
        position_ += got;
        return static_cast<std::uint32_t>(got);
    }

private:
    std::filesystem::path path_;
    SNDFILE* file_;
    AudioFormat format_;
    std::int64_t length_;
    std::int64_t position_ = 0;
    std::vector<float> interleaved_;
};

}  // namespace

// Settings and format are checked before the path is touched, so a rejected request leaves an
// existing file intact. Opening the descriptor then truncates it.
std::unique_ptr<AudioFileWriter> openPCMWriter(const std::filesystem::path& path, bool caf,
                                               const AudioFileSettings& settings,
                                               const AudioFileWriter::Options& options) {
    const std::string action = _("Could not create the audio file");
    // Settings left unset count as 16-bit, integer and little-endian, so only an explicit
    // different choice is refused.
    if (settings.bitDepth.value_or(16) != 16 || settings.isFloat.value_or(false) ||
        settings.isBigEndian.value_or(false))
        fail(0, action, path, _("only 16-bit little-endian integer PCM is written"));

    SF_INFO info{};
    info.samplerate = storableSampleRate(settings.sampleRate);
    info.channels = static_cast<int>(settings.channels);
    // WAVE's sizes are 32-bit and would wrap past 4 GiB; RF64 has 64-bit ones.
    const std::int64_t plainWavFrames = longestPlainWavFrames(settings.channels);
    // An unknown length is treated as possibly too long and starts as RF64. For stereo, an
    // announced 1073741695 frames still gives plain WAVE, and one frame more gives RF64.
    const bool rf64 = !caf && (!options.frames || *options.frames > plainWavFrames);
    info.format = (caf ? SF_FORMAT_CAF | SF_ENDIAN_LITTLE : rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    if (!sf_format_check(&info))
        fail(0, action, path,
             formatText(_("libsndfile cannot write %d channels at this rate in this container"), settings.channels));

    int fd = openDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) fail(errno, action, path, std::strerror(errno));
    // SF_TRUE hands the descriptor to libsndfile, so sf_close() closes it too and it must not be
    // closed here.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        // libsndfile has closed the descriptor it was given.
        std::string reason = sf_strerror(nullptr);
        ::unlink(path.c_str());
        fail(0, action, path, reason);
    }
    // Samples arrive pre-scaled to the integer range, so libsndfile only
    // rounds and clips.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    // Full scale needs this: 1.0 becomes 32768, one above the largest 16-bit value, and is stored
    // as 32767 instead of wrapping to a negative one.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // A file of unknown length that stays short ends as plain WAVE.
    if (rf64 && !options.frames) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Rewrites the header after each write, so that the sizes in it match the audio written so far
    // even while the file is open.
    if (options.keepHeaderCurrent) sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    // Plain WAVE keeps its limit even when a length was announced, because the caller may write
    // more than it said; CAF and RF64 get -1.
    return std::make_unique<PCMFileWriterImpl>(path, file, AudioFormat::standard(info.samplerate, settings.channels),
                                               caf || rf64 ? -1 : plainWavFrames);
}

std::unique_ptr<AudioFileReader> openPCMReader(const std::filesystem::path& path) {
    const std::string action = _("Could not open the audio file");
    int fd = openDescriptor(path, O_RDONLY);
    if (fd < 0) fail(errno, action, path, std::strerror(errno));
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!file) {
        fail(0, action, path, sf_strerror(nullptr));
    }
    // The reader relies on all three: at least one channel, a positive rate, and seeking for
    // setFramePosition(). No reader owns the handle yet, so it is closed before fail() throws.
    if (info.channels < 1 || info.samplerate < 1 || !info.seekable) {
        sf_close(file);
        fail(0, action, path, _("it is not a seekable audio file"));
    }
    return std::make_unique<PCMFileReaderImpl>(path, file, info);
}

}  // namespace karvona::audio_file_detail

namespace karvona {

// Gives the number of whole 16-bit frames that fit in a plain WAVE file, rounded down. For stereo
// that is (4294967295 - 512) / 4 = 1073741695, for mono 2147483391. A count of 0 channels is
// treated as 1 to avoid dividing by zero.
std::int64_t longestPlainWavFrames(std::uint32_t channels) {
    // The RIFF size counts everything after its own 8 bytes. libsndfile's
    // header of 16-bit PCM takes under 100 bytes; a little more is kept free.
    constexpr std::int64_t kRiffLimit = 0xFFFFFFFF;
    constexpr std::int64_t kHeaderRoom = 512;
    return (kRiffLimit - kHeaderRoom) / (2 * std::int64_t{std::max<std::uint32_t>(channels, 1)});
}

}  // namespace karvona
