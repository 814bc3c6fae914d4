// MPEG-4 audio files with AAC LC through FFmpeg's native encoder and its
// iPod muxer (major brand "M4A ").

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "capture/audio_file_internal.h"

namespace karvona::audio_file_detail {
namespace {

std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

class AACFileWriterImpl final : public AudioFileWriter {
public:
    explicit AACFileWriterImpl(std::filesystem::path path) : path_(std::move(path)) {}

    ~AACFileWriterImpl() override {
        if (headerWritten_ && !closed_) {
            try {
                close();
            } catch (...) {
            }
        }
        release();
    }

    void open(const AudioFileSettings& settings) {
        // FFmpeg's progress notes would otherwise land on the terminal; its
        // errors reach the user through the exceptions below anyway.
        static std::once_flag quiet;
        std::call_once(quiet, [] {
            if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
        });
        const std::string action = "Could not create the audio file";
        const int rate = storableSampleRate(settings.sampleRate);
        format_ = AudioFormat::standard(rate, settings.channels);

        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) fail(0, action, path_, "FFmpeg has no AAC encoder");
        int err = avformat_alloc_output_context2(&muxer_, nullptr, "ipod", path_.c_str());
        if (err < 0 || !muxer_) fail(err, action, path_, avError(err));
        stream_ = avformat_new_stream(muxer_, nullptr);
        encoder_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!stream_ || !encoder_ || !frame_ || !packet_)
            fail(AVERROR(ENOMEM), action, path_, avError(AVERROR(ENOMEM)));

        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(settings.channels));
        encoder_->bit_rate = settings.bitRate.value_or(128000);
        encoder_->profile = FF_PROFILE_AAC_LOW;
        encoder_->time_base = AVRational{1, rate};
        if (muxer_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        err = avcodec_open2(encoder_, codec, nullptr);
        if (err < 0)
            fail(err, action, path_,
                 "the AAC encoder refuses " + format_.description() + " at " +
                     std::to_string(encoder_->bit_rate) + " bit/s (" + avError(err) + ")");
        err = avcodec_parameters_from_context(stream_->codecpar, encoder_);
        if (err < 0) fail(err, action, path_, avError(err));
        stream_->time_base = AVRational{1, rate};

        frame_->nb_samples = encoder_->frame_size;
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = rate;
        err = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
        if (err >= 0) err = av_frame_get_buffer(frame_, 0);
        if (err < 0) fail(err, action, path_, avError(err));

        err = avio_open(&muxer_->pb, path_.c_str(), AVIO_FLAG_WRITE);
        if (err < 0) fail(err, action, path_, avError(err));
        createdFile_ = true;
        AVDictionary* options = nullptr;
        // A movie timescale of the sample rate states the duration to the
        // frame; the edit list hides the encoder's priming and padding.
        av_dict_set(&options, "movflags", "+faststart", 0);
        av_dict_set_int(&options, "movie_timescale", rate, 0);
        av_dict_set(&options, "use_editlist", "1", 0);
        err = avformat_write_header(muxer_, &options);
        const bool unknownOption = err >= 0 && av_dict_count(options) > 0;
        av_dict_free(&options);
        if (err < 0) fail(err, action, path_, avError(err));
        if (unknownOption) fail(0, action, path_, "the MPEG-4 muxer lacks a needed option");
        headerWritten_ = true;
    }

    bool createdFile() const { return createdFile_; }
    const AudioFormat& processingFormat() const override { return format_; }

    void write(const PCMBuffer& buffer) override {
        const std::string action = "Could not write to the audio file";
        if (closed_) fail(0, action, path_, "the file is already closed");
        if (!(buffer.format() == format_) || !buffer.floatChannelData())
            fail(0, action, path_, "the buffer is not in the file's processing format (" +
                                       buffer.format().description() + ")");
        float* const* source = buffer.floatChannelData();
        const int frameSize = encoder_->frame_size;
        std::uint32_t done = 0;
        const std::uint32_t total = buffer.frameLength();
        while (done < total) {
            if (filled_ == 0) {
                int err = av_frame_make_writable(frame_);
                if (err < 0) fail(err, action, path_, avError(err));
            }
            const int n = static_cast<int>(std::min<std::uint32_t>(total - done,
                                                                   static_cast<std::uint32_t>(frameSize - filled_)));
            for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
                const float* in = source[c] + done;
                float* out = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
                // The encoder rejects non-finite input outright; clip like the
                // PCM containers do.
                for (int i = 0; i < n; ++i) {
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
        closed_ = true;
        const std::string action = "Could not complete the audio file";
        if (filled_ > 0) encodeFrame(action);
        drain(action, nullptr);
        int err = av_write_trailer(muxer_);
        if (err < 0) fail(err, action, path_, avError(err));
        err = avio_closep(&muxer_->pb);
        if (err < 0) fail(err, action, path_, avError(err));
    }

private:
    void encodeFrame(const std::string& action) {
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
        for (;;) {
            err = avcodec_receive_packet(encoder_, packet_);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) fail(err, action, path_, avError(err));
            av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            err = av_write_frame(muxer_, packet_);
            av_packet_unref(packet_);
            if (err < 0) fail(err, action, path_, avError(err));
        }
    }

    void release() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
        if (muxer_) {
            if (muxer_->pb) avio_closep(&muxer_->pb);
            avformat_free_context(muxer_);
            muxer_ = nullptr;
        }
    }

    std::filesystem::path path_;
    AudioFormat format_;
    AVFormatContext* muxer_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int filled_ = 0;
    std::int64_t nextPts_ = 0;
    bool createdFile_ = false;
    bool headerWritten_ = false;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openAACWriter(const std::filesystem::path& path,
                                               const AudioFileSettings& settings) {
    auto writer = std::make_unique<AACFileWriterImpl>(path);
    try {
        writer->open(settings);
    } catch (...) {
        const bool created = writer->createdFile();
        writer.reset();
        std::error_code ignored;
        if (created) std::filesystem::remove(path, ignored);
        throw;
    }
    return writer;
}

}  // namespace karvona::audio_file_detail
