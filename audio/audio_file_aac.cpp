// MPEG-4 audio files (major brand "M4A ") with AAC LC through FFmpeg's
// native encoder and a container writer whose memory stays flat in the
// length of the audio, tagged in its item list, the cover as "covr".

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "audio/audio_file_internal.h"
#include "common/text.h"
#include "audio/mp4_audio_muxer.h"

namespace karvona::audio_file_detail {
namespace {

// The array starts zeroed, so the text is terminated in any case. For a code FFmpeg does not know,
// av_strerror still writes a generic message with the number in it.
std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

// Needs one successful open() before the first write(), then ends with close() or destruction.
// write() gathers buffers of arbitrary length in frame_; each full frame passes through
// encodeFrame() and drain() into muxer_. The raw FFmpeg pointers are owned here and freed by
// release().
class AACFileWriterImpl final : public AudioFileWriter {
public:
    explicit AACFileWriterImpl(std::filesystem::path path) : path_(std::move(path)) {}

    ~AACFileWriterImpl() override {
        // muxer_ is empty until open() has created it and again after a successful close(), so a
        // writer that never got its file skips completion. Errors are swallowed because a
        // destructor must not throw; release() runs afterwards either way, also after an open()
        // that failed halfway.
        if (muxer_ && !closed_) {
            try {
                close();
            } catch (...) {
            }
        }
        release();
    }

    void open(const AudioFileSettings& settings, const AudioFileMetadata& metadata) {
        // FFmpeg's progress notes would otherwise land on the terminal; its
        // errors reach the user through the exceptions below anyway.
        static std::once_flag quiet;
        // The log level is shared by the whole process. It is lowered once, and only while it
        // still has FFmpeg's default, so a level the application chose itself stays in force.
        std::call_once(quiet, [] {
            if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
        });
        const std::string action = _("Could not create the audio file");
        const int rate = storableSampleRate(settings.sampleRate);
        // Built from the rate that storableSampleRate() returned, not from the requested one.
        // write() compares buffers with this format, so callers should take it from
        // processingFormat().
        format_ = AudioFormat::standard(rate, settings.channels);

        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) fail(0, action, path_, _("FFmpeg has no AAC encoder"));
        encoder_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!encoder_ || !frame_ || !packet_) fail(AVERROR(ENOMEM), action, path_, avError(AVERROR(ENOMEM)));

        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(settings.channels));
        encoder_->bit_rate = settings.bitRate.value_or(128000);
        encoder_->profile = FF_PROFILE_AAC_LOW;
        encoder_->time_base = AVRational{1, rate};
        // The decoder configuration goes into the container's header.
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int err = avcodec_open2(encoder_, codec, nullptr);
        if (err < 0)
            fail(err, action, path_,
                 // TRANSLATORS: %1$s is an audio format, %2$d a bit rate, %3$s the encoder's reason.
                 formatText(_("the AAC encoder refuses %1$s at %2$d bit/s (%3$s)"), format_.description(),
                            encoder_->bit_rate, avError(err)));
        frame_->nb_samples = encoder_->frame_size;
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = rate;
        err = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
        if (err >= 0) err = av_frame_get_buffer(frame_, 0);
        if (err < 0) fail(err, action, path_, avError(err));

        // The movie's time scale is the sample rate, so the duration is
        // exact to the frame; the edit list hides the encoder's priming and
        // padding.
        MP4AudioMuxer::Track track;
        track.sampleRate = static_cast<std::uint32_t>(rate);
        track.channels = static_cast<std::uint16_t>(settings.channels);
        // The extradata exists only after avcodec_open2() has run with the global header flag, so
        // the track cannot be described any earlier.
        track.decoderConfig.assign(encoder_->extradata, encoder_->extradata + encoder_->extradata_size);
        // The clamp keeps a negative padding from turning into a huge unsigned number.
        track.priming = static_cast<std::uint32_t>(std::max(encoder_->initial_padding, 0));
        track.metadata = metadata;
        try {
            muxer_.emplace(path_, std::move(track));
        } catch (const std::system_error& error) {
            // Errors of the muxer arrive as std::system_error; they are passed on through fail()
            // so that callers see one kind of exception. write() and finish() are wrapped in the
            // same way.
            fail(error.code().value(), action, path_, error.code().message());
        }
        createdFile_ = true;
    }

    // Stays false when open() fails before the muxer exists, for instance on a refused bit rate,
    // which tells such a failure from one that left a file behind.
    bool createdFile() const { return createdFile_; }
    const AudioFormat& processingFormat() const override { return format_; }

    void write(const PCMBuffer& buffer) override {
        const std::string action = _("Could not write to the audio file");
        if (closed_) fail(0, action, path_, _("the file is already closed"));
        if (!(buffer.format() == format_) || !buffer.floatChannelData())
            fail(
                0, action, path_,
                formatText(_("the buffer is not in the file's processing format (%s)"), buffer.format().description()));
        float* const* source = buffer.floatChannelData();
        const int frameSize = encoder_->frame_size;
        std::uint32_t done = 0;
        const std::uint32_t total = buffer.frameLength();
        while (done < total) {
            // The encoder may still hold a reference to the samples of the last frame, so a new
            // frame starts with a private buffer. Once a frame is partly filled this is already
            // done and need not be repeated.
            if (filled_ == 0) {
                int err = av_frame_make_writable(frame_);
                if (err < 0) fail(err, action, path_, avError(err));
            }
            // Takes what the buffer still has or the frame still holds, whichever is less. With a
            // frame size of 1024, a first buffer of 2500 samples sends two frames and leaves
            // filled_ at 452; a following one of 600 then gives 572 to complete the third frame
            // and 28 to the fourth.
            const int n = static_cast<int>(
                std::min<std::uint32_t>(total - done, static_cast<std::uint32_t>(frameSize - filled_)));
            for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
                const float* in = source[c] + done;
                float* out = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
                // The encoder rejects non-finite input outright; clip like the
                // PCM containers do.
                for (int i = 0; i < n; ++i) {
                    // NaN needs its own test because std::clamp would hand it back unchanged.
                    // Infinities are caught by the clamp and become -1 or 1.
                    const float v = in[i];
                    out[i] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
                }
            }
            filled_ += n;
            done += static_cast<std::uint32_t>(n);
            if (filled_ == frameSize) encodeFrame(action);
        }
    }

    void close() override {
        if (closed_) return;
        // Set before the work starts, so that after a failure neither the destructor nor a second
        // close() tries to complete the file again.
        closed_ = true;
        const std::string action = _("Could not complete the audio file");
        // The order matters: the partly filled frame goes first, then the flush brings out what
        // the encoder held back, and finish() may run only when the last packet is in the muxer.
        if (filled_ > 0) encodeFrame(action);
        drain(action, nullptr);
        try {
            muxer_->finish();
        } catch (const std::system_error& error) {
            fail(error.code().value(), action, path_, error.code().message());
        }
        muxer_.reset();
    }

private:
    void encodeFrame(const std::string& action) {
        // Shorter than the frame size only for the last frame, which close() sends; write() comes
        // here with full frames. The timestamps count samples: 0, 1024, 2048 with frames of 1024.
        frame_->nb_samples = filled_;
        frame_->pts = nextPts_;
        nextPts_ += filled_;
        filled_ = 0;
        drain(action, frame_);
    }

    // Sends a frame (nullptr flushes) and writes every packet that results.
    void drain(const std::string& action, AVFrame* frame) {
        int err = avcodec_send_frame(encoder_, frame);
        if (err < 0) fail(err, action, path_, avError(err));
        // Reads until the encoder asks for more input (EAGAIN) or, after a flush, has ended (EOF).
        // Emptying it each time means that the next avcodec_send_frame() finds room.
        for (;;) {
            err = avcodec_receive_packet(encoder_, packet_);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) fail(err, action, path_, avError(err));
            // Durations are in samples (the encoder's time base); the last
            // packet's is short by the padding.
            const auto duration =
                static_cast<std::uint32_t>(packet_->duration > 0 ? packet_->duration : encoder_->frame_size);
            try {
                muxer_->write(packet_->data, static_cast<std::size_t>(packet_->size), duration);
            } catch (const std::system_error& error) {
                av_packet_unref(packet_);
                fail(error.code().value(), action, path_, error.code().message());
            }
            av_packet_unref(packet_);
        }
    }

    // The FFmpeg functions accept null pointers and reset what they free, so this also works on a
    // writer whose open() stopped between two allocations.
    void release() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
        muxer_.reset();
    }

    std::filesystem::path path_;
    AudioFormat format_;
    std::optional<MP4AudioMuxer> muxer_;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // Samples per channel now waiting in frame_; below the frame size between calls.
    int filled_ = 0;
    std::int64_t nextPts_ = 0;
    bool createdFile_ = false;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openAACWriter(const std::filesystem::path& path, const AudioFileSettings& settings,
                                               const AudioFileMetadata& metadata) {
    return openOrRemove<AACFileWriterImpl>(path, settings, metadata);
}

}  // namespace karvona::audio_file_detail
