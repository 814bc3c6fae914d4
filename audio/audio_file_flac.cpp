// FLAC files of 16-bit samples through libFLAC, with the tags as a Vorbis
// comment block and the cover as a PICTURE block.
//
// libFLAC 1.4 encodes on one thread. Its frames of a fixed block size depend
// on nothing but their own samples, so the stream is cut into pieces of
// whole blocks that encoders on several threads turn into frames; each frame
// gets the number it has in the whole stream (and with it its CRCs), and the
// stream info gets the sizes, length and MD5 signature of the whole: the
// bytes are those of one encoder over the whole stream.

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "audio/audio_file_internal.h"
#include "common/text.h"

namespace karvona::audio_file_detail {
namespace {

constexpr unsigned kCompressionLevel = 5;
// libFLAC's block size at that level.
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::size_t kStreamInfoOffset = 8;  // "fLaC" and the block's header
constexpr std::size_t kStreamInfoLength = 34;

// Entry i is the CRC of the single byte i, which lets crc16() advance by a byte instead of a bit.
// For i = 1 the bit reaches the top after seven shifts and the eighth gives 0x8005. Bits above the
// sixteenth may pile up in crc; the cast drops them.
std::array<std::uint16_t, 256> crc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

// The frame header's CRC-8 (polynomial 0x07) and the frame's CRC-16 (0x8005).
std::uint8_t crc8(const std::uint8_t* data, std::size_t size) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
    }
    return static_cast<std::uint8_t>(crc);
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
    // Built on the first call. Several encoder threads may arrive here together, and C++
    // initialises a local static just once, with the others waiting.
    static const auto table = crc16Table();
    unsigned crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xff]) & 0xffff;
    return static_cast<std::uint16_t>(crc);
}

// A frame number as FLAC codes it, in the manner of UTF-8.
void appendFrameNumber(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Below 128 the number is one byte. Otherwise a lead byte, whose leading ones count the bytes
    // in total, is followed by bytes of six bits each. 300 needs one continuation byte: the lead
    // is 0xc0 | (300 >> 6) = 0xc4, then comes 0x80 | (300 & 0x3f) = 0xac.
    if (value < 0x80) {
        out.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    int continuation = value < 0x800 ? 1 : value < 0x10000 ? 2 : value < 0x200000 ? 3 : value < 0x4000000 ? 4 : 5;
    const unsigned lead = (0xff00u >> (continuation + 1)) & 0xff;
    out.push_back(static_cast<std::uint8_t>(lead | (value >> (6 * continuation))));
    for (int i = continuation - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(0x80 | ((value >> (6 * i)) & 0x3f)));
}

// The reverse of the lead byte above: counts its leading ones, except that a byte below 0x80
// stands alone. 0xc4 starts with two ones, so it gives 2.
std::size_t frameNumberLength(std::uint8_t first) {
    std::size_t length = 1;
    if (first & 0x80)
        for (unsigned mask = 0x40; mask && (first & mask); mask >>= 1) ++length;
    return length;
}

// Appends one frame of a fixed-block-size stream as frame `number`: the
// number in its header, and both CRCs, made anew.
bool appendRenumbered(std::vector<std::uint8_t>& out, const std::uint8_t* frame, std::size_t size,
                      std::uint32_t number) {
    // Refuses data that does not begin with a frame's sync pattern. This check and the length
    // check below come before the first insertion, so a refusal leaves `out` as it was.
    if (size < 8 || frame[0] != 0xff || (frame[1] & 0xfe) != 0xf8) return false;
    const std::size_t numberLength = frameNumberLength(frame[4]);
    // Certain codes mean that the block size or the sample rate follows the frame number in one or
    // two bytes of its own. These must be counted to find the CRC-8. A last block of 1000 samples
    // at 48000 Hz uses size code 7, so with a one-byte number the header ends at 4 + 1 + 2 = 7.
    const unsigned sizeCode = frame[2] >> 4, rateCode = frame[2] & 0x0f;
    const std::size_t extra = (sizeCode == 6   ? 1
                               : sizeCode == 7 ? 2
                                               : 0) +
                              (rateCode == 12                     ? 1
                               : rateCode >= 13 && rateCode <= 14 ? 2
                                                                  : 0);
    const std::size_t headerEnd = 4 + numberLength + extra;  // where the CRC-8 is
    // The old CRC-8 and the two bytes of the old CRC-16 must still fit behind the header.
    if (headerEnd + 3 > size) return false;
    const std::size_t start = out.size();
    out.insert(out.end(), frame, frame + 4);
    appendFrameNumber(out, number);
    out.insert(out.end(), frame + 4 + numberLength, frame + headerEnd);
    // The order is fixed: the CRC-8 covers the new header, and the CRC-16 covers the whole frame
    // with that CRC-8 in it. The old checksums are left out when copying, one byte after the
    // header and two at the end.
    out.push_back(crc8(out.data() + start, out.size() - start));
    out.insert(out.end(), frame + headerEnd + 1, frame + size - 2);
    const std::uint16_t crc = crc16(out.data() + start, out.size() - start);
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xff));
    return true;
}

// Small enough to be copied into each encoding task, which therefore reads nothing from the
// writer.
struct EncoderSettings {
    unsigned channels = 0;
    unsigned sampleRate = 0;
};

// Sets up an encoder as every piece and the stream's header are encoded.
bool configure(FLAC__StreamEncoder* encoder, const EncoderSettings& settings) {
    // The fixed block size is what dispatch() relies on when it counts the frames a piece will
    // yield. Changing a setting here changes the header and the pieces alike, which must agree.
    return FLAC__stream_encoder_set_channels(encoder, settings.channels) &&
           FLAC__stream_encoder_set_bits_per_sample(encoder, 16) &&
           FLAC__stream_encoder_set_sample_rate(encoder, settings.sampleRate) &&
           FLAC__stream_encoder_set_compression_level(encoder, kCompressionLevel) &&
           FLAC__stream_encoder_set_blocksize(encoder, kBlockSize);
}

// One piece of the stream: its interleaved samples in, its frames out.
struct Piece {
    // Sized for a full piece from the start; only the first `frames` sample frames are valid, and
    // only those are encoded.
    std::vector<FLAC__int32> samples;
    std::uint32_t frames = 0;
    // The number in the whole stream of this piece's first FLAC frame.
    std::uint32_t firstFrameNumber = 0;
    std::vector<std::uint8_t> encoded;
    // Starts at the highest value the 24-bit field can hold, so the first frame's size replaces
    // it.
    std::uint32_t smallestFrame = 0xffffff;
    std::uint32_t largestFrame = 0;
    bool failed = false;
};

// Called on the encoding thread, once per finished frame, with currentFrame counted from 0 within
// the piece. In pieces of two blocks, the third starts at number 4, so its frames 0 and 1 become 4
// and 5.
FLAC__StreamEncoderWriteStatus collectFrame(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                            uint32_t samples, uint32_t currentFrame, void* data) {
    auto* piece = static_cast<Piece*>(data);
    if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // the piece's own stream header
    const std::size_t before = piece->encoded.size();
    if (!appendRenumbered(piece->encoded, buffer, bytes, piece->firstFrameNumber + currentFrame)) {
        piece->failed = true;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    // Measured on the renumbered frame, not taken from `bytes`: a larger number can need more
    // bytes, as 300 takes two where a local 5 took one.
    const auto size = static_cast<std::uint32_t>(piece->encoded.size() - before);
    piece->smallestFrame = std::min(piece->smallestFrame, size);
    piece->largestFrame = std::max(piece->largestFrame, size);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

void encodePiece(Piece& piece, const EncoderSettings& settings) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    // The chain stops at the first step that fails. piece.failed is read last, after the callbacks
    // have run, so a frame that collectFrame() refused still counts. The result is kept in the
    // piece for writeOldest() to report on the writing thread.
    piece.failed = !encoder || !configure(encoder, settings) ||
                   FLAC__stream_encoder_init_stream(encoder, collectFrame, nullptr, nullptr, nullptr, &piece) !=
                       FLAC__STREAM_ENCODER_INIT_STATUS_OK ||
                   !FLAC__stream_encoder_process_interleaved(encoder, piece.samples.data(), piece.frames) ||
                   !FLAC__stream_encoder_finish(encoder) || piece.failed;
    if (encoder) FLAC__stream_encoder_delete(encoder);
    piece.samples = {};
}

FLAC__StreamEncoderWriteStatus collectHeader(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                             uint32_t, uint32_t, void* data) {
    auto* header = static_cast<std::vector<std::uint8_t>*>(data);
    // libFLAC delivers the header in several calls, one for the marker and one for each metadata
    // block, so the bytes are appended.
    header->insert(header->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Writes the low `bits` bits of value, highest first, and leaves neighbouring bits alone. Offset
// 108 is 13 * 8 + 4, so writing starts in the lower half of byte 13 and the upper half keeps what
// libFLAC put there.
void putBits(std::uint8_t* out, std::size_t bitOffset, unsigned bits, std::uint64_t value) {
    for (unsigned i = 0; i < bits; ++i) {
        const std::size_t bit = bitOffset + i;
        const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((value >> (bits - 1 - i)) & 1)
            out[bit / 8] |= mask;
        else
            out[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

// open() makes the header and the file, write() converts samples and fills current_, and
// dispatch() passes full pieces to tasks. Their results are written in stream order by
// writeOldest(), on the caller's thread, so file access needs no lock. close() empties the queue
// and rewrites the stream info.
class FLACFileWriterImpl final : public AudioFileWriter {
public:
    FLACFileWriterImpl(std::filesystem::path path, FLACPieces pieces) : path_(std::move(path)), pieces_(pieces) {
        // A piece of no blocks would hold no samples, and the loop in write() would never advance.
        if (pieces_.blocks == 0) pieces_.blocks = 1;
        // hardware_concurrency() may return 0 when the count is unknown, which the lower bound
        // turns into one job.
        if (pieces_.jobs == 0) pieces_.jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    }

    ~FLACFileWriterImpl() override {
        if (file_ && !closed_) {
            try {
                close();
            } catch (...) {
            }
        }
        // Still open here only if close() failed or never ran to its end; a successful close() has
        // reset the pointer.
        if (file_) std::fclose(file_);
        if (md5_) av_free(md5_);
    }

    void open(const AudioFileSettings& settings, const AudioFileMetadata& metadata) {
        const std::string action = _("Could not create the audio file");
        const int rate = storableSampleRate(settings.sampleRate);
        format_ = AudioFormat::standard(rate, settings.channels);
        if (settings.channels > 8) fail(0, action, path_, _("FLAC holds at most 8 channels"));
        settings_ = {settings.channels, static_cast<unsigned>(rate)};
        // Made before the file is opened with O_TRUNC, so settings or tags that the encoder
        // refuses do not cost an existing file its content.
        writeHeader(metadata, action);

        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail(errno, action, path_, std::strerror(errno));
        // From here on the path has been created or emptied, and a later failure in open() has
        // left something on disk.
        createdFile_ = true;
        // Read and write: the stream info is written again at the end.
        file_ = ::fdopen(fd, "w+b");
        if (!file_) {
            const int err = errno;
            ::close(fd);
            fail(err, action, path_, std::strerror(err));
        }
        writeBytes(header_.data(), header_.size(), action);
        md5_ = av_md5_alloc();
        if (!md5_) fail(ENOMEM, action, path_, std::strerror(ENOMEM));
        av_md5_init(md5_);
    }

    bool createdFile() const { return createdFile_; }
    const AudioFormat& processingFormat() const override { return format_; }

    void write(const PCMBuffer& buffer) override {
        const std::string action = _("Could not write to the audio file");
        checkWritable(buffer, format_, path_, closed_);
        const std::uint32_t frames = buffer.frameLength();
        // Nothing to encode or hash, but the format and the closed state have been checked all the
        // same.
        if (frames == 0) return;
        const std::uint32_t channels = format_.channelCount;
        const std::uint32_t pieceFrames = pieces_.blocks * kBlockSize;
        float* const* source = buffer.floatChannelData();
        // The MD5 signature is of the samples as little-endian 16-bit words.
        md5Bytes_.resize(static_cast<std::size_t>(frames) * channels * 2);
        std::uint32_t done = 0;
        while (done < frames) {
            if (!current_) {
                current_ = std::make_unique<Piece>();
                current_->samples.resize(static_cast<std::size_t>(pieceFrames) * channels);
                current_->firstFrameNumber = nextFrameNumber_;
            }
            // Fills the current piece up to its end at most. With two blocks a piece holds 8192
            // frames, so a buffer of 10000 completes one and leaves 1808 in the next.
            const std::uint32_t n = std::min(frames - done, pieceFrames - current_->frames);
            FLAC__int32* out = current_->samples.data() + static_cast<std::size_t>(current_->frames) * channels;
            std::uint8_t* bytes = md5Bytes_.data() + static_cast<std::size_t>(done) * channels * 2;
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::uint32_t c = 0; c < channels; ++c) {
                    // One converted value goes to both the encoder and the signature, so the MD5
                    // describes exactly the samples a decoder will return.
                    const std::int16_t value = int16Sample(source[c][done + i]);
                    *out++ = value;
                    *bytes++ = static_cast<std::uint8_t>(value & 0xff);
                    *bytes++ = static_cast<std::uint8_t>((static_cast<std::uint16_t>(value) >> 8) & 0xff);
                }
            current_->frames += n;
            done += n;
            if (current_->frames == pieceFrames) dispatch(action);
        }
        // One update for the whole buffer, even when it was split between pieces. The digest
        // depends on the order of the samples, which is why it is fed here and not in the parallel
        // tasks.
        av_md5_update(md5_, md5Bytes_.data(), static_cast<int>(md5Bytes_.size()));
        totalFrames_ += frames;
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        const std::string action = _("Could not complete the audio file");
        // The last piece may be short, and its final block too. The queue must be empty before the
        // fields below are final, since writeOldest() gathers the frame sizes.
        if (current_ && current_->frames > 0) dispatch(action);
        while (!running_.empty()) writeOldest(action);
        std::array<std::uint8_t, 16> digest{};
        av_md5_final(md5_, digest.data());

        // The stream info as one encoder leaves it at the end: the smallest
        // and largest frame, the length and the MD5 signature.
        std::uint8_t* info = header_.data() + kStreamInfoOffset;
        // Without samples the smallest size is still at its starting value, so 0 is stored, which
        // in FLAC means unknown.
        putBits(info, 32, 24, totalFrames_ ? smallestFrame_ : 0);
        putBits(info, 56, 24, largestFrame_);
        putBits(info, 108, 36, totalFrames_);
        // Bytes 18 to 33 of the block, directly behind the length: 108 + 36 = 144 bits, or 18
        // bytes.
        std::memcpy(info + 18, digest.data(), digest.size());
        if (std::fflush(file_) != 0 || std::fseek(file_, static_cast<long>(kStreamInfoOffset), SEEK_SET) != 0)
            fail(errno, action, path_, std::strerror(errno));
        writeBytes(info, kStreamInfoLength, action);
        if (std::fclose(file_) != 0) {
            // The stream is gone even when fclose() fails, so the pointer is cleared to keep the
            // destructor from closing it again.
            file_ = nullptr;
            fail(errno, action, path_, std::strerror(errno));
        }
        file_ = nullptr;
    }

private:
    // "fLaC", the stream info and the tags, as libFLAC writes them before
    // the first frame.
    void writeHeader(const AudioFileMetadata& metadata, const std::string& action) {
        std::vector<FLAC__StreamMetadata*> blocks;
        // Deletes the metadata objects on every way out, including the exceptions thrown below.
        // The encoder only refers to them, so they have to live until it has finished.
        struct Blocks {
            std::vector<FLAC__StreamMetadata*>& list;
            ~Blocks() {
                for (FLAC__StreamMetadata* block : list) FLAC__metadata_object_delete(block);
            }
        } owned{blocks};
        addComments(metadata, blocks);
        if (metadata.picture) addPicture(*metadata.picture, blocks);
        FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
        if (!encoder) fail(ENOMEM, action, path_, std::strerror(ENOMEM));
        const bool configured = configure(encoder, settings_);
        const bool tagged =
            configured && (blocks.empty() || FLAC__stream_encoder_set_metadata(encoder, blocks.data(),
                                                                               static_cast<unsigned>(blocks.size())));
        const FLAC__StreamEncoderInitStatus status =
            tagged ? FLAC__stream_encoder_init_stream(encoder, collectHeader, nullptr, nullptr, nullptr, &header_)
                   : FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR;
        // Finishing without samples yields no frame, so header_ ends up with the header alone.
        if (status == FLAC__STREAM_ENCODER_INIT_STATUS_OK) FLAC__stream_encoder_finish(encoder);
        FLAC__stream_encoder_delete(encoder);
        // The results are judged after the encoder is deleted, so that none of these exceptions
        // leaks it. When an earlier step failed, status is only a placeholder and its own message
        // is not reached.
        if (!configured) fail(0, action, path_, formatText(_("the FLAC encoder refuses %s"), format_.description()));
        if (!tagged) fail(0, action, path_, _("the FLAC encoder refuses the tags"));
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
            fail(status, action, path_, FLAC__StreamEncoderInitStatusString[status]);
        if (header_.size() < kStreamInfoOffset + kStreamInfoLength || std::memcmp(header_.data(), "fLaC", 4) != 0)
            fail(0, action, path_, _("the FLAC encoder wrote no stream header"));
    }

    // Hands the piece being filled to an encoder of its own; beyond the jobs
    // allowed, the oldest is written first.
    void dispatch(const std::string& action) {
        // The move leaves current_ empty, which makes write() start a new piece. The task shares
        // ownership, so the piece lives until both it and the queue are done with it.
        std::shared_ptr<Piece> piece(std::move(current_));
        // Rounds up, because a short last block is a frame too: 5000 samples make (5000 + 4095) /
        // 4096 = 2 frames.
        nextFrameNumber_ += (piece->frames + kBlockSize - 1) / kBlockSize;
        while (running_.size() >= pieces_.jobs) writeOldest(action);
        const EncoderSettings settings = settings_;
        running_.push_back(
            {piece, std::async(std::launch::async, [piece, settings] { encodePiece(*piece, settings); })});
    }

    void writeOldest(const std::string& action) {
        auto [piece, done] = std::move(running_.front());
        running_.pop_front();
        // Waits for the task and rethrows an exception from it. Only after this may the piece's
        // fields be read here, as the task was writing them. Taking the oldest first keeps the
        // frames in order even when later pieces finish sooner.
        done.get();
        if (piece->failed) fail(0, action, path_, _("the FLAC encoder failed"));
        smallestFrame_ = std::min(smallestFrame_, piece->smallestFrame);
        largestFrame_ = std::max(largestFrame_, piece->largestFrame);
        writeBytes(piece->encoded.data(), piece->encoded.size(), action);
    }

    void writeBytes(const std::uint8_t* data, std::size_t size, const std::string& action) {
        if (size && std::fwrite(data, 1, size, file_) != size) fail(errno, action, path_, std::strerror(errno));
    }

    void addComments(const AudioFileMetadata& metadata, std::vector<FLAC__StreamMetadata*>& blocks) {
        std::vector<std::pair<const char*, const std::string*>> comments;
        // Tags without a Vorbis name and tags with empty text are left out; if none remain, no
        // block is made. The list points into metadata, which outlives it.
        for (const auto& [key, value] : metadata.tags)
            if (const char* name = vorbisCommentName(key); name && !value.empty()) comments.emplace_back(name, &value);
        if (comments.empty()) return;
        FLAC__StreamMetadata* block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (!block) fail(ENOMEM, _("Could not create the audio file"), path_, std::strerror(ENOMEM));
        // Handed to the owner's list at once, so a failure further down still frees it.
        blocks.push_back(block);
        for (const auto& [name, value] : comments) {
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            // The entry is allocated by libFLAC, and the final false passes that memory to the
            // block instead of copying it.
            if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value->c_str()) ||
                !FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false))
                fail(0, _("Could not create the audio file"), path_,
                     formatText(_("the tag %s cannot be stored"), name));
        }
    }

    void addPicture(const EmbeddedPicture& picture, std::vector<FLAC__StreamMetadata*>& blocks) {
        FLAC__StreamMetadata* block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
        if (!block) fail(ENOMEM, _("Could not create the audio file"), path_, std::strerror(ENOMEM));
        blocks.push_back(block);
        std::string mime = picture.mimeType;
        FLAC__byte noDescription[] = {0};
        block->data.picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
        block->data.picture.width = picture.width;
        block->data.picture.height = picture.height;
        // The true arguments make libFLAC copy the data, so the local strings may go and the
        // picture's bytes are not changed despite the cast.
        const bool stored = FLAC__metadata_object_picture_set_mime_type(block, mime.data(), true) &&
                            FLAC__metadata_object_picture_set_description(block, noDescription, true) &&
                            FLAC__metadata_object_picture_set_data(
                                block, reinterpret_cast<FLAC__byte*>(const_cast<char*>(picture.bytes.data())),
                                static_cast<FLAC__uint32>(picture.bytes.size()), true);
        if (!stored) fail(0, _("Could not create the audio file"), path_, _("the cover picture cannot be stored"));
    }

    std::filesystem::path path_;
    FLACPieces pieces_;
    AudioFormat format_;
    EncoderSettings settings_;
    // Kept after it is written, since close() updates the stream info in it and writes that part
    // again.
    std::vector<std::uint8_t> header_;
    FILE* file_ = nullptr;
    AVMD5* md5_ = nullptr;
    std::vector<std::uint8_t> md5Bytes_;
    std::unique_ptr<Piece> current_;
    // Pieces in stream order, at most pieces_.jobs of them. Destroying a future from std::async
    // waits for its task, so none outlives the writer.
    std::deque<std::pair<std::shared_ptr<Piece>, std::future<void>>> running_;
    std::uint32_t nextFrameNumber_ = 0;
    std::uint64_t totalFrames_ = 0;
    std::uint32_t smallestFrame_ = 0xffffff;
    std::uint32_t largestFrame_ = 0;
    bool createdFile_ = false;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openFLACWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                const AudioFileMetadata& metadata, FLACPieces pieces) {
    return openOrRemove<FLACFileWriterImpl>(path, settings, metadata, pieces);
}

}  // namespace karvona::audio_file_detail
