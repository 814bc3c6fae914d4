/*
 * Encodes float or converted samples with one FFmpeg encoder and stores the packets through one
 * FFmpeg muxer. A subclass sets format_, calls setUp() and then openFile(), and feeds samples by
 * writing into frameToFill() and reporting them to filled(), which sends the frame on once it is
 * full. close() flushes the subclass's input, the partial frame and the encoder, in that order,
 * before the trailer. The encoder, frame, packet and muxer are shared state, owned by the base
 * class and freed in its destructor.
 */
#include "audio/audio_file_ffmpeg.h"
#include "common/text.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <mutex>

namespace karvona::audio_file_detail {

std::string ffmpegErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

FFmpegFileWriter::~FFmpegFileWriter() {
    // Inside this destructor virtual calls no longer reach the subclass, so its flushInput() would
    // be skipped here. A subclass that needs it calls closeQuietly() in its own destructor; this
    // second call then returns at once because closed_ is set.
    closeQuietly();
    release();
}

void FFmpegFileWriter::closeQuietly() {
    // A trailer may only follow a written header, so a file that failed earlier is left without
    // one.
    if (!headerWritten_ || closed_) return;
    try {
        close();
    } catch (...) {
    }
}

void FFmpegFileWriter::setUp(const EncoderChoice& choice, std::int64_t bitRate, void (*tune)(AVCodecContext*)) {
    // FFmpeg's progress notes would otherwise land on the terminal; its
    // errors reach the user through the exceptions below anyway.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    });
    const std::string action = _("Could not create the audio file");
    const AVCodec* codec = avcodec_find_encoder_by_name(choice.codec);
    if (!codec) fail(0, action, path_, formatText(_("FFmpeg has no %s encoder"), choice.label));
    int err = avformat_alloc_output_context2(&muxer_, nullptr, choice.muxer, path_.c_str());
    if (err < 0 || !muxer_) failWith(err, action);
    stream_ = avformat_new_stream(muxer_, nullptr);
    encoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!stream_ || !encoder_ || !frame_ || !packet_) failWith(AVERROR(ENOMEM), action);

    encoder_->sample_fmt = choice.sampleFormat;
    encoder_->sample_rate = choice.sampleRate;
    av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(format_.channelCount));
    encoder_->bit_rate = bitRate;
    encoder_->time_base = AVRational{1, choice.sampleRate};
    // Runs after the common fields are set, so it can override them, and before the encoder opens
    // and reads them.
    if (tune) tune(encoder_);
    if (muxer_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(encoder_, codec, nullptr);
    if (err < 0)
        fail(err, action, path_,
             // TRANSLATORS: %1$s is a codec, %2$s an audio format, %3$d a bit rate, %4$s the encoder's reason.
             formatText(_("the %1$s encoder refuses %2$s at %3$d bit/s (%4$s)"), choice.label, format_.description(),
                        encoder_->bit_rate, ffmpegErrorText(err)));
    // Copied after opening, because the encoder fills in its extradata and final parameters only
    // then.
    err = avcodec_parameters_from_context(stream_->codecpar, encoder_);
    if (err < 0) failWith(err, action);
    stream_->time_base = AVRational{1, choice.sampleRate};

    frame_->nb_samples = encoder_->frame_size;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = choice.sampleRate;
    err = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
    if (err >= 0) err = av_frame_get_buffer(frame_, 0);
    if (err < 0) failWith(err, action);
}

// Takes over the dictionary and frees it on each path, so the caller must not use it afterwards.
void FFmpegFileWriter::openFile(AVDictionary* options) {
    const std::string action = _("Could not create the audio file");
    int err = avio_open(&muxer_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) {
        av_dict_free(&options);
        failWith(err, action);
    }
    createdFile_ = true;
    err = avformat_write_header(muxer_, &options);
    // avformat_write_header() removes the options it used; what remains was unknown to the muxer.
    // headerWritten_ stays false then, so no trailer is attempted.
    const bool unknownOption = err >= 0 && av_dict_count(options) > 0;
    av_dict_free(&options);
    if (err < 0) failWith(err, action);
    if (unknownOption) fail(0, action, path_, _("the muxer lacks a needed option"));
    headerWritten_ = true;
}

AVFrame* FFmpegFileWriter::frameToFill(const std::string& action) {
    if (filled_ == 0) {
        const int err = av_frame_make_writable(frame_);
        if (err < 0) failWith(err, action);
    }
    return frame_;
}

void FFmpegFileWriter::filled(int frames, const std::string& action) {
    // The caller must not put in more than the frame has left: the test is for equality, and a
    // count beyond the frame size would never match.
    filled_ += frames;
    if (filled_ == encoder_->frame_size) encodeFrame(action);
}

void FFmpegFileWriter::close() {
    if (closed_) return;
    closed_ = true;
    const std::string action = _("Could not complete the audio file");
    // May itself add samples through filled(), so it has to precede the check for a partial frame.
    flushInput(action);
    if (filled_ > 0) encodeFrame(action);
    drain(action, nullptr);
    int err = av_write_trailer(muxer_);
    if (err < 0) failWith(err, action);
    // Closing reports write errors that were still buffered, and it clears pb so that release()
    // does not close it twice.
    err = avio_closep(&muxer_->pb);
    if (err < 0) failWith(err, action);
}

void FFmpegFileWriter::encodeFrame(const std::string& action) {
    frame_->nb_samples = filled_;
    frame_->pts = nextPts_;
    nextPts_ += filled_;
    filled_ = 0;
    drain(action, frame_);
}

void FFmpegFileWriter::drain(const std::string& action, AVFrame* frame) {
    int err = avcodec_send_frame(encoder_, frame);
    if (err < 0) failWith(err, action);
    for (;;) {
        err = avcodec_receive_packet(encoder_, packet_);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) failWith(err, action);
        // The muxer may have replaced the stream's time base when it wrote the header. A timestamp
        // of 960 at 1/48000 would become 20 at 1/1000.
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        err = av_write_frame(muxer_, packet_);
        // av_write_frame() leaves the packet with the caller, so it is released before the result
        // is checked.
        av_packet_unref(packet_);
        if (err < 0) failWith(err, action);
    }
}

void FFmpegFileWriter::release() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
    if (muxer_) {
        if (muxer_->pb) avio_closep(&muxer_->pb);
        // Frees stream_ as well, which belongs to the muxer context.
        avformat_free_context(muxer_);
        muxer_ = nullptr;
    }
}

}  // namespace karvona::audio_file_detail
