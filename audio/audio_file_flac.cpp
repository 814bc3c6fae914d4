// FLAC files of 16-bit samples through libFLAC, with the tags as a Vorbis
// comment block and the cover as a PICTURE block.

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/audio_file_internal.h"

namespace karvona::audio_file_detail {
namespace {

constexpr unsigned kCompressionLevel = 5;

class FLACFileWriterImpl final : public AudioFileWriter {
public:
    explicit FLACFileWriterImpl(std::filesystem::path path) : path_(std::move(path)) {}

    ~FLACFileWriterImpl() override {
        if (encoder_) {
            if (initialised_ && !closed_) FLAC__stream_encoder_finish(encoder_);
            FLAC__stream_encoder_delete(encoder_);
        }
        for (FLAC__StreamMetadata* block : blocks_) FLAC__metadata_object_delete(block);
    }

    void open(const AudioFileSettings& settings, const AudioFileMetadata& metadata) {
        const std::string action = "Could not create the audio file";
        const int rate = storableSampleRate(settings.sampleRate);
        format_ = AudioFormat::standard(rate, settings.channels);
        if (settings.channels > 8) fail(0, action, path_, "FLAC holds at most 8 channels");
        encoder_ = FLAC__stream_encoder_new();
        if (!encoder_) fail(ENOMEM, action, path_, std::strerror(ENOMEM));
        bool configured = FLAC__stream_encoder_set_channels(encoder_, settings.channels) &&
                          FLAC__stream_encoder_set_bits_per_sample(encoder_, 16) &&
                          FLAC__stream_encoder_set_sample_rate(encoder_, static_cast<unsigned>(rate)) &&
                          FLAC__stream_encoder_set_compression_level(encoder_, kCompressionLevel);
        if (!configured) fail(0, action, path_, "the FLAC encoder refuses " + format_.description());

        addComments(metadata);
        if (metadata.picture) addPicture(*metadata.picture);
        if (!blocks_.empty() &&
            !FLAC__stream_encoder_set_metadata(encoder_, blocks_.data(), static_cast<unsigned>(blocks_.size())))
            fail(0, action, path_, "the FLAC encoder refuses the tags");

        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail(errno, action, path_, std::strerror(errno));
        createdFile_ = true;
        // Read and write: the encoder goes back to the stream info at the end.
        FILE* file = ::fdopen(fd, "w+b");
        if (!file) {
            const int err = errno;
            ::close(fd);
            fail(err, action, path_, std::strerror(err));
        }
        const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_FILE(encoder_, file, nullptr, nullptr);
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            std::fclose(file);
            fail(status, action, path_, FLAC__StreamEncoderInitStatusString[status]);
        }
        initialised_ = true;
    }

    bool createdFile() const { return createdFile_; }
    const AudioFormat& processingFormat() const override { return format_; }

    void write(const PCMBuffer& buffer) override {
        const std::string action = "Could not write to the audio file";
        checkWritable(buffer, format_, path_, closed_);
        const std::uint32_t frames = buffer.frameLength();
        if (frames == 0) return;
        const std::uint32_t channels = format_.channelCount;
        samples_.resize(static_cast<std::size_t>(frames) * channels);
        pointers_.resize(channels);
        float* const* source = buffer.floatChannelData();
        for (std::uint32_t c = 0; c < channels; ++c) {
            FLAC__int32* out = samples_.data() + static_cast<std::size_t>(c) * frames;
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = int16Sample(source[c][i]);
            pointers_[c] = out;
        }
        if (!FLAC__stream_encoder_process(encoder_, pointers_.data(), frames)) failWithState(action);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        if (!FLAC__stream_encoder_finish(encoder_)) failWithState("Could not complete the audio file");
    }

private:
    [[noreturn]] void failWithState(const std::string& action) {
        const FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(encoder_);
        fail(state, action, path_, FLAC__StreamEncoderStateString[state]);
    }

    void addComments(const AudioFileMetadata& metadata) {
        std::vector<std::pair<const char*, const std::string*>> comments;
        for (const auto& [key, value] : metadata.tags)
            if (const char* name = vorbisCommentName(key); name && !value.empty()) comments.emplace_back(name, &value);
        if (comments.empty()) return;
        FLAC__StreamMetadata* block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (!block) fail(ENOMEM, "Could not create the audio file", path_, std::strerror(ENOMEM));
        blocks_.push_back(block);
        for (const auto& [name, value] : comments) {
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value->c_str()) ||
                !FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false))
                fail(0, "Could not create the audio file", path_, std::string("the tag ") + name + " cannot be stored");
        }
    }

    void addPicture(const EmbeddedPicture& picture) {
        FLAC__StreamMetadata* block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
        if (!block) fail(ENOMEM, "Could not create the audio file", path_, std::strerror(ENOMEM));
        blocks_.push_back(block);
        std::string mime = picture.mimeType;
        FLAC__byte noDescription[] = {0};
        block->data.picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
        block->data.picture.width = picture.width;
        block->data.picture.height = picture.height;
        const bool stored = FLAC__metadata_object_picture_set_mime_type(block, mime.data(), true) &&
                            FLAC__metadata_object_picture_set_description(block, noDescription, true) &&
                            FLAC__metadata_object_picture_set_data(
                                block, reinterpret_cast<FLAC__byte*>(const_cast<char*>(picture.bytes.data())),
                                static_cast<FLAC__uint32>(picture.bytes.size()), true);
        if (!stored) fail(0, "Could not create the audio file", path_, "the cover picture cannot be stored");
    }

    std::filesystem::path path_;
    AudioFormat format_;
    FLAC__StreamEncoder* encoder_ = nullptr;
    std::vector<FLAC__StreamMetadata*> blocks_;
    std::vector<FLAC__int32> samples_;
    std::vector<const FLAC__int32*> pointers_;
    bool createdFile_ = false;
    bool initialised_ = false;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openFLACWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                const AudioFileMetadata& metadata) {
    return openOrRemove<FLACFileWriterImpl>(path, settings, metadata);
}

}  // namespace karvona::audio_file_detail
