// Opus in Ogg through FFmpeg's libopus encoder and its Ogg muxer, tagged
// with Vorbis comments (the cover as a METADATA_BLOCK_PICTURE comment).
// Opus runs at 48 kHz; other rates are resampled on the way in.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/audio_file_ffmpeg.h"
#include "common/base64.h"
#include "common/text.h"

namespace karvona::audio_file_detail {
namespace {

// Serves as both the encoder's rate and the resampler's output rate, so the two cannot drift
// apart.
constexpr int kOpusRate = 48000;

// Turns planar float buffers into Opus frames in two stages: write() cleans the samples into
// clean_, then convert() resamples them into pending_ and cuts the result into frames of the
// encoder's size. open() must succeed first, because it creates the resampler that convert()
// needs. At the end flushInput() sends the samples still held in the resampler down the same path.
class OpusFileWriterImpl final : public FFmpegFileWriter {
public:
    using FFmpegFileWriter::FFmpegFileWriter;

    // Closing comes before swr_free() because flushInput() still needs the resampler. It is called
    // here and not left to the base destructor, from which virtual calls no longer reach this
    // class. After a failed open() the pointer may be null, which swr_free() accepts.
    ~OpusFileWriterImpl() override {
        closeQuietly();
        swr_free(&resampler_);
    }

    void open(const AudioFileSettings& settings, const AudioFileMetadata& metadata) {
        const std::string action = _("Could not create the audio file");
        const int rate = storableSampleRate(settings.sampleRate);
        format_ = AudioFormat::standard(rate, settings.channels);
        if (settings.channels > 2) fail(0, action, path_, _("Opus files are written in mono or stereo only"));
        // Without a bit rate in the settings the encoder gets 128000 bits per second.
        setUp({"libopus", "ogg", "Opus", AV_SAMPLE_FMT_FLT, kOpusRate}, settings.bitRate.value_or(128000), nullptr);

        // Planar input at the file's rate to the encoder's interleaved 48 kHz.
        AVChannelLayout layout{};
        // The same layout describes both sides of the resampler, so channels are never mixed; only
        // the rate and the sample arrangement change.
        av_channel_layout_default(&layout, static_cast<int>(settings.channels));
        int err = swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_FLT, kOpusRate, &layout, AV_SAMPLE_FMT_FLTP,
                                      rate, 0, nullptr);
        if (err >= 0) err = swr_init(resampler_);
        // Released before the error check so that success and failure both free it.
        av_channel_layout_uninit(&layout);
        if (err < 0) failWith(err, action);

        // Tags without a Vorbis name or with an empty value are left out. They have to be on the
        // stream before the muxer writes its header, hence before openFile().
        for (const auto& [key, value] : metadata.tags)
            if (const char* name = vorbisCommentName(key); name && !value.empty())
                av_dict_set(&stream_->metadata, name, value.c_str(), 0);
        if (metadata.picture)
            av_dict_set(&stream_->metadata, "METADATA_BLOCK_PICTURE",
                        base64Encode(flacPictureBlock(*metadata.picture)).c_str(), 0);
        openFile(nullptr);
    }

    void write(const PCMBuffer& buffer) override {
        const std::string action = _("Could not write to the audio file");
        checkWritable(buffer);
        const std::uint32_t frames = buffer.frameLength();
        if (frames == 0) return;
        // The encoder rejects non-finite input; clip like the PCM containers do.
        clean_.resize(format_.channelCount);
        // The pointers stay valid through convert() because clean_ gets its channel count before
        // the loop and each channel is resized before its address is taken.
        std::vector<const std::uint8_t*> planes(format_.channelCount);
        for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
            clean_[c].resize(frames);
            const float* in = buffer.floatChannelData()[c];
            for (std::uint32_t i = 0; i < frames; ++i)
                clean_[c][i] = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
            planes[c] = reinterpret_cast<const std::uint8_t*>(clean_[c].data());
        }
        convert(planes.data(), static_cast<int>(frames), action);
    }

private:
    void flushInput(const std::string& action) override { convert(nullptr, 0, action); }

    // Resamples (or only interleaves) into the encoder's frames; no input
    // takes the resampler's rest.
    void convert(const std::uint8_t* const* planes, int frames, const std::string& action) {
        const int channels = static_cast<int>(format_.channelCount);
        // An upper bound that includes samples the resampler still holds from earlier calls; the
        // real count is what swr_convert() returns.
        const int room = swr_get_out_samples(resampler_, frames);
        if (room < 0) failWith(room, action);
        pending_.resize(static_cast<std::size_t>(room) * channels);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(pending_.data());
        const int got = swr_convert(resampler_, &out, room, const_cast<const std::uint8_t**>(planes), frames);
        if (got < 0) failWith(got, action);
        int done = 0;
        // One resampled block may end inside an encoder frame or span several. With a frame size
        // of 960, 900 frames already filled and 2000 new ones, the copies are 60, 960, 960 and 20.
        while (done < got) {
            AVFrame* frame = frameToFill(action);
            const int n = std::min(got - done, encoder_->frame_size - filled_);
            std::copy_n(pending_.data() + static_cast<std::size_t>(done) * channels,
                        static_cast<std::size_t>(n) * channels,
                        reinterpret_cast<float*>(frame->data[0]) + static_cast<std::size_t>(filled_) * channels);
            done += n;
            filled(n, action);
        }
    }

    SwrContext* resampler_ = nullptr;
    // Scratch space, one vector per channel, kept between writes to reuse its memory.
    std::vector<std::vector<float>> clean_;
    std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openOpusWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                const AudioFileMetadata& metadata) {
    // If open() throws, the writer is destroyed before the file it created is removed, and the
    // exception goes on to the caller.
    return openOrRemove<OpusFileWriterImpl>(path, settings, metadata);
}

}  // namespace karvona::audio_file_detail
