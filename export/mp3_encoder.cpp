/*
 * Encodes PCM to constant bitrate MP3 with LAME, either a whole range in one run or in pieces that
 * are joined into one stream. mp3PieceGrid tells where pieces may start; MP3Pieces feeds each
 * piece some extra audio around its own and drops the frames of that extra audio by walking the
 * frame headers. Both routes share openEncoder and encodeFrames, and write a temporary file that
 * is copied to the destination only once complete. Every piece must be encoded before join is
 * called.
 */
#include "export/mp3_encoder.h"
#include "common/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"

namespace karvona {

// These forward to the LAME C functions and pass their results on unchanged: 0 for success from
// the setters and initParams, a byte count or a negative error code from the encode calls.
lame_t LameLibrary::init() { return lame_init(); }
int LameLibrary::setInSamplerate(lame_t h, int rate) { return lame_set_in_samplerate(h, rate); }
int LameLibrary::setNumChannels(lame_t h, int channels) { return lame_set_num_channels(h, channels); }
int LameLibrary::setBrate(lame_t h, int kbps) { return lame_set_brate(h, kbps); }
int LameLibrary::setVBR(lame_t h, vbr_mode mode) { return lame_set_VBR(h, mode); }
int LameLibrary::setQuality(lame_t h, int quality) { return lame_set_quality(h, quality); }
int LameLibrary::setMode(lame_t h, MPEG_mode mode) { return lame_set_mode(h, mode); }
int LameLibrary::setBWriteVbrTag(lame_t h, int write) { return lame_set_bWriteVbrTag(h, write); }
int LameLibrary::setDisableReservoir(lame_t h, int disable) { return lame_set_disable_reservoir(h, disable); }
int LameLibrary::initParams(lame_t h) { return lame_init_params(h); }
int LameLibrary::encodeBufferIeeeFloat(lame_t h, const float* left, const float* right, int frames,
                                       unsigned char* output, int outputSize) {
    return lame_encode_buffer_ieee_float(h, left, right, frames, output, outputSize);
}
int LameLibrary::encodeFlush(lame_t h, unsigned char* output, int outputSize) {
    return lame_encode_flush(h, output, outputSize);
}
int LameLibrary::close(lame_t h) { return lame_close(h); }

// One shared instance, made on the first call; C++ makes that first call thread-safe.
LameLibrary& systemLame() {
    static LameLibrary library;
    return library;
}

namespace {

constexpr const char* kCancelledMessage = N_("Export cancelled. Your recording is still in the library.");
constexpr const char* kMissingAudioMessage = N_("Some working audio is missing. Your recording is retained.");
constexpr const char* kInvalidSampleMessage = N_("Invalid PCM sample. Your recording is retained.");
constexpr int kQuality = 3;
// LAME lowers its hearing threshold in quiet passages by at most 7.5 % a
// granule, so a fresh encoder reaches the threshold of one that has been
// running within 95 granules; its filterbank and block switching settle
// within two frames.
constexpr std::int64_t kPreRollFrames = 48;
// The frames at a piece's end look ahead into the next frame.
constexpr std::int64_t kPostRollSamples = 2 * kMP3FrameSamples;

// to_chars ignores the locale, so the log has a decimal point in every language: 1.5 becomes
// "1.500000".
std::string fixed6(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, result.ptr);
}

std::string withoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Does nothing without a log. A line reads "Native MP3 256 kbps; 12.500000 s audio; 1.250000 s
// elapsed; complete".
void logRun(Log* log, std::int64_t kbps, double seconds, std::chrono::steady_clock::time_point began, bool complete) {
    if (!log) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    log->write(LogLevel::Default, "MP3Export",
               "Native MP3 " + std::to_string(kbps) + " kbps; " + fixed6(seconds) + " s audio; " + fixed6(elapsed) +
                   " s elapsed; " + (complete ? "complete" : "interrupted"));
}

// Samples must be planar 32-bit floats because LAME is given one pointer per channel. Of the
// bitrates only these three pass; 192, for one, is refused.
bool supported(const AudioFormat& format, std::int64_t kbps) {
    return (kbps == 128 || kbps == 256 || kbps == 320) && (format.channelCount == 1 || format.channelCount == 2) &&
           format.commonFormat == CommonFormat::Float32 && !format.interleaved;
}

// A temporary MP3 file: closed and deleted when it goes, unless it must stay.
// Held in a record in `records` when given (see WriterRecord), so that what
// a killed export left goes at the next launch.
struct TemporaryMP3 {
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;
    std::unique_ptr<WriterRecord> record;

    explicit TemporaryMP3(const std::filesystem::path& records) {
        const std::string uuid = newUUID();
        const auto name = temporaryDirectory() / ("karvona-performance-native-" + uuid + ".mp3");
        // The record is held before the file is created, so there is no moment at which the file
        // exists but a successful record of it does not.
        if (!records.empty()) {
            record = std::make_unique<WriterRecord>();
            // Without a record the file still goes, a day later, as before.
            try {
                record->hold(records, uuid, name);
            } catch (const std::exception&) {
                record.reset();
            }
        }
        // O_EXCL makes a name that already exists an error instead of writing over that file. If
        // opening fails, the constructor throws and the destructor does not run, so no file is
        // unlinked; the record member is still released.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throwFileError(errno, _("Could not create"), name.string());
        path = name;
    }
    ~TemporaryMP3() {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlink(path.c_str());
    }
    TemporaryMP3(const TemporaryMP3&) = delete;
    TemporaryMP3& operator=(const TemporaryMP3&) = delete;

    void write(const void* data, std::size_t bytes) { writeAll(fd, data, bytes, path); }
    // fd is cleared before the close, so the destructor does not close the same number again when
    // this throws. The result is checked because a write error may show up only on closing, and
    // the file must be known to be complete before it is copied. Call it once.
    void closeFile() {
        const int old = fd;
        fd = -1;
        if (::close(old) != 0) throwFileError(errno, _("Could not write"), path.string());
    }
    // Copies the complete file to `destination`; when that fails the file
    // stays and the message names it.
    void save(const std::filesystem::path& destination) {
        try {
            replaceWithCopy(path, destination);
        } catch (const std::exception& error) {
            keep = true;
            // TRANSLATORS: %1$s is why, %2$s the file that holds the finished export.
            throw RecorderError(formatText(_("Could not save MP3: %1$s. Recoverable export: %2$s"),
                                           withoutFinalPeriod(error.what()), path.string()));
        }
    }
};

// Owns one LAME encoder and closes it on every way out. The library is held by reference and has
// to outlive the handle.
struct LameHandle {
    LameLibrary& lame;
    lame_t handle;
    LameHandle(LameLibrary& library, lame_t h) : lame(library), handle(h) {}
    ~LameHandle() { lame.close(handle); }
    LameHandle(const LameHandle&) = delete;
    LameHandle& operator=(const LameHandle&) = delete;
};

// A LAME encoder for constant bitrate frames that decode on their own.
std::unique_ptr<LameHandle> openEncoder(LameLibrary& lame, const AudioFormat& format, std::int64_t kbps) {
    // LAME fills tables shared by all encoders while it sets one up, so
    // encoders running side by side are set up one at a time.
    static std::mutex setUp;
    std::lock_guard setUpLock(setUp);
    lame_t handle = lame.init();
    if (!handle) throw RecorderError(_("Could not create native MP3 encoder."));
    // Takes ownership before the configuration, so that an encoder that cannot be configured is
    // closed when the throw below leaves the function.
    auto encoder = std::make_unique<LameHandle>(lame, handle);

    const bool mono = format.channelCount == 1;
    // The chain stops at the first setting that fails, and initParams comes last because it
    // applies the others. Whole runs and pieces both get their settings here, which joined pieces
    // need in order to match one run. The VBR tag is off because it would put an extra frame at
    // the start, and pieces are cut by counting frames.
    const bool configured = lame.setInSamplerate(handle, static_cast<int>(format.sampleRate)) == 0 &&
                            lame.setNumChannels(handle, static_cast<int>(format.channelCount)) == 0 &&
                            lame.setBrate(handle, static_cast<int>(kbps)) == 0 && lame.setVBR(handle, vbr_off) == 0 &&
                            lame.setQuality(handle, kQuality) == 0 && lame.setMode(handle, mono ? MONO : STEREO) == 0 &&
                            lame.setBWriteVbrTag(handle, 0) == 0 &&
                            // Without the reservoir every frame decodes on its own.
                            lame.setDisableReservoir(handle, 1) == 0 && lame.initParams(handle) == 0;
    if (!configured) throw RecorderError(_("Could not configure native MP3 encoder."));
    return encoder;
}

// Encodes `frames` frames from the reader's position, then flushes, handing
// every encoded byte run to `write`. Progress goes to 0.95 while the audio
// is read, 0.96 before the flush.
void encodeFrames(AudioFileReader& file, std::int64_t frames, LameHandle& encoder,
                  const std::function<void(const unsigned char*, std::size_t)>& write,
                  const std::function<bool()>& cancelled, const std::function<void(double)>& progress) {
    const AudioFormat format = file.processingFormat();
    const bool mono = format.channelCount == 1;
    PCMBuffer buffer(format, kMP3ChunkFrames);
    // Reused for every chunk and for the flush. LAME returns a negative number when the output
    // does not fit, which handleEncoded turns into an error.
    std::vector<unsigned char> output(kMP3OutputBufferBytes, 0);
    auto handleEncoded = [&](int n) {
        if (n < 0) throw RecorderError(formatText(_("Native MP3 encoding failed (%d)."), n));
        if (n > 0) write(output.data(), static_cast<std::size_t>(n));
    };

    std::int64_t remaining = frames;
    while (remaining >= 1) {
        if (cancelled()) throw RecorderError(_(kCancelledMessage));
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kMP3ChunkFrames));
        const std::uint32_t got = file.read(buffer, want);
        float* const* channels = buffer.floatChannelData();
        // Audio that ends before the requested frames is an error here, whereas the PCM loop of
        // exportTrack keeps what it has. A piece cut short would leave a gap in the joined file.
        if (got == 0 || buffer.frameLength() == 0 || !channels) throw RecorderError(_(kMissingAudioMessage));
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            float* samples = channels[c];
            for (std::uint32_t i = 0; i < got; ++i) {
                const float v = samples[i];
                // Checked before the clamp, which would turn an infinity into a full-scale sample
                // and let NaN through to the encoder.
                if (!std::isfinite(v)) throw RecorderError(_(kInvalidSampleMessage));
                samples[i] = std::clamp(v, -1.0f, 1.0f);
            }
        }
        const float* left = channels[0];
        // Mono passes the same channel twice, so the right pointer is valid for either channel
        // count.
        const float* right = mono ? channels[0] : channels[1];
        handleEncoded(encoder.lame.encodeBufferIeeeFloat(encoder.handle, left, right, static_cast<int>(got),
                                                         output.data(), kMP3OutputBufferBytes));
        remaining -= got;
        // With a quarter of the frames left this reports 0.95 × 0.75 = 0.7125.
        progress(0.95 * (1.0 - static_cast<double>(remaining) / static_cast<double>(frames)));
    }

    if (cancelled()) throw RecorderError(_(kCancelledMessage));
    progress(0.96);
    // LAME holds back samples until it has enough for a frame; the flush pads and returns the last
    // ones. Without it the end of the audio would be missing.
    handleEncoded(encoder.lame.encodeFlush(encoder.handle, output.data(), kMP3OutputBufferBytes));
}

// The bytes of the MPEG-1 Layer III frame whose 4-byte header is at `header`,
// or 0 when there is no such header.
std::size_t frameBytes(const unsigned char* header) {
    static constexpr int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int kRates[4] = {44100, 48000, 32000, 0};
    // The mask leaves out the lowest bit, which tells whether a checksum follows, so both FF FA
    // and FF FB are taken.
    if (header[0] != 0xFF || (header[1] & 0xFE) != 0xFA) return 0;
    const int kbps = kKbps[header[2] >> 4];
    const int rate = kRates[(header[2] >> 2) & 3];
    if (kbps == 0 || rate == 0) return 0;
    // For FF FB 90 the table gives 128 kbps and 44100 Hz: 144000 × 128 ÷ 44100 is 417 bytes,
    // rounded down. With the padding bit set, as in FF FB 92, it is 418.
    return static_cast<std::size_t>(144000 * kbps / rate + ((header[2] >> 1) & 1));
}

}  // namespace

// Runs the whole encode into a temporary file: tag first, then audio, then one copy to the
// destination. The format check and the encoder come before the temporary file, so an unsupported
// format creates none. Failures and cancels are logged as interrupted and thrown on.
void encodeMP3(AudioFileReader& file, std::int64_t frames, std::int64_t kbps, const std::filesystem::path& destination,
               const TagSet& tags, const std::function<bool()>& isCancelled,
               const std::function<void(double)>& reportProgress, Log* log, LameLibrary& lame,
               const EmbeddedPicture* picture, const std::filesystem::path& writerRecords) {
    const auto began = std::chrono::steady_clock::now();
    const AudioFormat format = file.processingFormat();
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto progress = [&](double value) {
        if (reportProgress) reportProgress(value);
    };
    const double seconds = static_cast<double>(frames) / format.sampleRate;

    try {
        if (!supported(format, kbps)) throw RecorderError(_("Unsupported MP3 audio format."));
        auto encoder = openEncoder(lame, format, kbps);

        TemporaryMP3 temporary(writerRecords);
        const std::vector<std::uint8_t> tag = buildID3Tag(tags, picture);
        temporary.write(tag.data(), tag.size());
        encodeFrames(
            file, frames, *encoder, [&](const unsigned char* bytes, std::size_t n) { temporary.write(bytes, n); },
            cancelled, progress);
        temporary.closeFile();
        // The last cancel check: from here the copy to the destination runs to its end.
        if (cancelled()) throw RecorderError(_(kCancelledMessage));
        progress(0.98);
        temporary.save(destination);
        progress(1.0);
    } catch (...) {
        logRun(log, kbps, seconds, began, false);
        throw;
    }
    logRun(log, kbps, seconds, began, true);
}

// Sets up a trial encoder only to ask LAME for the output rate and frame size it chose. No grid is
// returned when the format is unsupported or the encoder cannot be set up.
std::optional<MP3PieceGrid> mp3PieceGrid(const AudioFormat& format, std::int64_t kbps) {
    if (!supported(format, kbps)) return std::nullopt;
    int outRate = 0, frameSize = 0;
    try {
        auto encoder = openEncoder(systemLame(), format, kbps);
        outRate = lame_get_out_samplerate(encoder->handle);
        frameSize = lame_get_framesize(encoder->handle);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // If LAME resampled or used another frame length, a count of input samples would no longer
    // give a count of output frames, and pieces could not be cut by it.
    if (static_cast<double>(outRate) != format.sampleRate || frameSize != kMP3FrameSamples) return std::nullopt;
    // LAME adds a padding byte to a frame whenever the fraction of a byte it
    // owes runs over; the pattern repeats every rate ÷ gcd(rate, owed) frames.
    // Pieces that start on it get the frame sizes, and so the frames, of one run.
    const std::int64_t owed = 144000 * kbps % outRate;
    // At 44100 Hz and 128 kbps, 42300 is owed, the gcd is 900 and the period 49 frames. At 48000
    // Hz nothing is owed, so a piece may start on any frame.
    const std::int64_t period = owed == 0 ? 1 : outRate / std::gcd<std::int64_t>(outRate, owed);
    MP3PieceGrid grid;
    grid.grain = period * kMP3FrameSamples;
    // Rounds the pre-roll up to whole periods, so that the encoder also starts on the padding
    // pattern: 48 frames become 49 with a period of 49, and stay 48 with a period of 1.
    grid.preRoll = (kPreRollFrames + period - 1) / period * period * kMP3FrameSamples;
    return grid;
}

// files_ and records_ take their sizes from the member starts_, as the parameter has been moved
// from; starts_ therefore has to be declared before them.
MP3Pieces::MP3Pieces(const MP3PieceGrid& grid, std::int64_t kbps, double sampleRate, std::int64_t rangeStart,
                     std::int64_t frames, std::vector<std::int64_t> starts, Log* log)
    : grid_(grid),
      kbps_(kbps),
      sampleRate_(sampleRate),
      rangeStart_(rangeStart),
      frames_(frames),
      starts_(std::move(starts)),
      files_(starts_.size()),
      records_(starts_.size()),
      log_(log),
      began_(std::chrono::steady_clock::now()) {}

// Deletes the piece files whether or not they were joined; join itself leaves them. When join
// never ran, the run is logged here as interrupted.
MP3Pieces::~MP3Pieces() {
    for (const auto& file : files_)
        if (!file.empty()) ::unlink(file.c_str());
    if (!logged_) logRun(log_, kbps_, static_cast<double>(frames_) / sampleRate_, began_, false);
}

// A piece reaches to the start of the next one, the last to the end of the range. Starts of 0 and
// 56448 in 100000 frames give 56448 and 43552.
std::int64_t MP3Pieces::frames(std::size_t index) const {
    return (index + 1 < starts_.size() ? starts_[index + 1] : frames_) - starts_[index];
}

// Encodes one piece to a temporary file without a tag, which join writes once for the whole. It
// moves the reader's position, so pieces encoded at the same time need a reader each. A call
// stores its result only in its own elements of files_ and records_, and only after everything
// succeeded.
void MP3Pieces::encode(std::size_t index, AudioFileReader& file, const std::function<bool()>& isCancelled,
                       const std::function<void(double)>& reportProgress, LameLibrary& lame) {
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto progress = [&](double value) {
        if (reportProgress) reportProgress(value);
    };
    const AudioFormat format = file.processingFormat();
    if (!supported(format, kbps_)) throw RecorderError(_("Unsupported MP3 audio format."));

    const bool last = index + 1 == starts_.size();
    const std::int64_t begin = starts_[index];
    // The first piece has nothing before it in the range and gets no pre-roll, just as a single
    // run would start. Later starts must lie on the grid, or the division into dropped frames
    // below would not be exact.
    const std::int64_t preRoll = std::min(grid_.preRoll, begin);
    const std::int64_t feedEnd = last ? frames_ : std::min(frames_, starts_[index + 1] + kPostRollSamples);
    // The frames of the pre-roll go; a piece before the last keeps the frames
    // of its own samples, the last every frame up to the flush's.
    const std::int64_t dropped = preRoll / kMP3FrameSamples;
    const std::int64_t kept = last ? std::numeric_limits<std::int64_t>::max() : frames(index) / kMP3FrameSamples;

    auto encoder = openEncoder(lame, format, kbps_);
    TemporaryMP3 temporary(writerRecords);
    std::vector<unsigned char> pending;
    std::int64_t seen = 0;
    // LAME's output may break off inside a frame, so bytes wait in pending until a whole frame is
    // there. With 49 frames of pre-roll and a piece of 98, frames 0 to 48 are dropped, 49 to 146
    // written and later ones ignored.
    auto take = [&](const unsigned char* bytes, std::size_t n) {
        pending.insert(pending.end(), bytes, bytes + n);
        std::size_t at = 0;
        while (pending.size() - at >= 4) {
            const std::size_t size = frameBytes(pending.data() + at);
            if (size == 0) throw RecorderError(_("Native MP3 encoding failed (no frame header)."));
            if (pending.size() - at < size) break;
            if (seen >= dropped && seen - dropped < kept) temporary.write(pending.data() + at, size);
            ++seen;
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    };
    file.setFramePosition(rangeStart_ + begin - preRoll);
    encodeFrames(file, feedEnd - begin + preRoll, *encoder, take, cancelled, progress);
    // Left-over bytes mean a broken frame, and a piece before the last must have given all its
    // frames, or the joined audio would be too short at the seam. The last piece has no fixed
    // count to compare with.
    if (!pending.empty() || (!last && seen - dropped < kept))
        throw RecorderError(_("Native MP3 encoding failed (incomplete frames)."));
    temporary.closeFile();
    if (cancelled()) throw RecorderError(_(kCancelledMessage));
    // From here the MP3Pieces object owns the file and deletes it in its destructor. The record
    // moves along with it, so it is still held while the piece waits for join.
    temporary.keep = true;
    files_[index] = temporary.path;
    records_[index] = std::move(temporary.record);
}

// Writes one tag and then the pieces in the order of their starts, whatever order they were
// encoded in. Since the bit reservoir is off, no frame refers to bytes of an earlier one, and
// plain appending gives a valid stream.
void MP3Pieces::join(const TagSet& tags, const EmbeddedPicture* picture, const std::filesystem::path& destination,
                     const std::function<bool()>& isCancelled) {
    const double seconds = static_cast<double>(frames_) / sampleRate_;
    try {
        TemporaryMP3 temporary(writerRecords);
        const std::vector<std::uint8_t> tag = buildID3Tag(tags, picture);
        temporary.write(tag.data(), tag.size());
        for (const auto& file : files_) {
            if (file.empty()) throw RecorderError(_("Native MP3 encoding failed (a piece is missing)."));
            appendFile(file, temporary.fd, temporary.path);
        }
        temporary.closeFile();
        if (isCancelled && isCancelled()) throw RecorderError(_(kCancelledMessage));
        temporary.save(destination);
    } catch (...) {
        // Set on failure as on success, so that the destructor does not log the same run a second
        // time.
        logged_ = true;
        logRun(log_, kbps_, seconds, began_, false);
        throw;
    }
    logged_ = true;
    logRun(log_, kbps_, seconds, began_, true);
}

}  // namespace karvona
