/*
 * Turns the best audio stream of a music file into mono float samples through FFmpeg and hands
 * them to two callbacks. Both public functions run the same routine: it opens container and codec,
 * seeks if a start time is given, then feeds packets to the decoder, drains the frames each one
 * yields, converts them and averages their channels. The samples' receiver is called only after
 * the other callback has had the rate, and ends the work by returning false. If the audio ends
 * before the start time, neither callback is called. Failures are thrown as PlatformError, also
 * after samples have gone out, and the owning pointers then release FFmpeg's objects.
 */
#include "identify/audio_decoder.h"
#include "common/text.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "common/recorder_error.h"

namespace karvona {
namespace {

std::string describe(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// `action` says what failed, as "Could not read".
[[noreturn]] void fail(const std::filesystem::path& path, const char* action, int code) {
    std::string why = describe(code);
    // The message adds its own full stop after the reason, so one that FFmpeg's text brings along
    // is dropped.
    if (!why.empty() && why.back() == '.') why.pop_back();
    throw PlatformError(kMusicDecoderErrorDomain, code,
                        formatText(_("%1$s \u201C%2$s\u201D: %3$s."), action, path.string(), why));
}

// The container's tag wins over the stream's, which is where Ogg files, for one, carry theirs. An
// empty value counts as missing, so the search goes on to the stream. With flags 0 the key matches
// in upper or lower case.
std::optional<std::string> tag(const AVDictionary* container, const AVDictionary* stream, const char* key) {
    for (const AVDictionary* dictionary : {container, stream}) {
        const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0);
        if (entry && entry->value && *entry->value) return std::string(entry->value);
    }
    return std::nullopt;
}

// Several genres may share one tag, separated by semicolons.
std::vector<std::string> splitGenres(const std::optional<std::string>& text) {
    std::vector<std::string> genres;
    if (!text) return genres;
    std::size_t from = 0;
    // Equality is let in so that text after the last semicolon, even none, is one more part.
    // "Rock; Jazz;" has 11 characters: the parts are "Rock", " Jazz" trimmed to "Jazz", and an
    // empty one at 11 that is left out; then `from` is 12 and the loop ends.
    while (from <= text->size()) {
        std::size_t to = text->find(';', from);
        if (to == std::string::npos) to = text->size();
        std::string part = text->substr(from, to - from);
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        if (first != std::string::npos) genres.push_back(part.substr(first, last - first + 1));
        from = to + 1;
    }
    return genres;
}

// FFmpeg's freeing functions take the address of a pointer and set it to null, so this and the
// closers below pass the address of their own parameter.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
// A channel layout may own memory of its own, and a frame's layout goes when the frame is
// released. This keeps a deep copy that outlives the frame, freeing the old one before each new
// copy.
struct Layout {
    AVChannelLayout layout{};
    ~Layout() { av_channel_layout_uninit(&layout); }
    void set(const AVChannelLayout& other) {
        av_channel_layout_uninit(&layout);
        av_channel_layout_copy(&layout, &other);
    }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// From `from` seconds on (0: the whole file); `begin` is called once before
// the first samples with the rate, the tags and the time of the first sample.
void decode(const std::filesystem::path& path, double from,
            const std::function<void(double sampleRate, const MusicTags& tags, double first)>& begin,
            const std::function<bool(const float* samples, std::size_t count)>& sink) {
    // FFmpeg's notes on the music folder's files ("Estimating duration from
    // bitrate") would otherwise land on the terminal at every start; what
    // fails is reported through the errors below.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // The level is shared by the whole process, so it is lowered only from FFmpeg's default; a
        // level set elsewhere stays.
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    });
    AVFormatContext* rawFormat = nullptr;
    int status = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
    if (status < 0) fail(path, _("Could not open"), status);
    // Owned only from here on: when opening fails, FFmpeg has already freed the context.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if ((status = avformat_find_stream_info(format.get(), nullptr)) < 0) fail(path, _("Could not read"), status);

    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec)
        fail(path, _("Could not find audio in"), streamIndex < 0 ? streamIndex : AVERROR_DECODER_NOT_FOUND);
    AVStream* stream = format->streams[streamIndex];

    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder) fail(path, _("Could not decode"), AVERROR(ENOMEM));
    if ((status = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0)
        fail(path, _("Could not decode"), status);
    // Has to be set before the codec is opened, which is when FFmpeg sets up its threads.
    decoder->thread_count = 1;
    if ((status = avcodec_open2(decoder.get(), codec, nullptr)) < 0) fail(path, _("Could not decode"), status);
    if (decoder->sample_rate <= 0) fail(path, _("Could not decode"), AVERROR_INVALIDDATA);

    // Fixed for the whole file: it is announced once, and frames of another rate are resampled to
    // it.
    const double rate = decoder->sample_rate;
    MusicTags tags;
    tags.title = tag(format->metadata, stream->metadata, "title");
    tags.artist = tag(format->metadata, stream->metadata, "artist");
    tags.genres = splitGenres(tag(format->metadata, stream->metadata, "genre"));

    // Seeking lands on a packet at or before the time; the samples before it
    // are dropped by the frames' timestamps, or counted from the start when
    // the container gives none.
    const double timeBase = av_q2d(stream->time_base);
    // Times count from the stream's own start, which need not be 0. With a time base of 1/1000, a
    // start of 500 and `from` 10, the seek goes to 10500; the same origin is taken off the frames'
    // timestamps later.
    const std::int64_t origin = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    bool timed = false;
    // A failed seek is no error: `timed` stays false, and the samples are counted from 0 until
    // `from` is reached.
    if (from > 0 && timeBase > 0 &&
        av_seek_frame(format.get(), streamIndex, origin + static_cast<std::int64_t>(from / timeBase),
                      AVSEEK_FLAG_BACKWARD) >= 0) {
        avcodec_flush_buffers(decoder.get());
        timed = true;
    }
    // Seconds of the next sample when no timestamp says.
    double position = 0;
    bool begun = false;
    // From the start there is nothing to skip, so the rate and tags go out before any packet is
    // read. Otherwise `begin` has to wait for the frame that holds the first wanted sample.
    if (from <= 0) {
        begin(rate, tags, 0);
        begun = true;
    }

    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) fail(path, _("Could not decode"), AVERROR(ENOMEM));
    std::unique_ptr<SwrContext, ResamplerCloser> converter;
    Layout converterLayout;
    int converterFormat = -1, converterRate = 0;
    std::vector<float> planar, mono;
    bool stopped = false;

    // Planar float at the first frame's rate, then the channels averaged.
    auto take = [&](AVFrame* decoded) {
        const int channels = decoded->ch_layout.nb_channels;
        if (channels <= 0 || decoded->nb_samples <= 0) return;
        // A converter fits one input format, rate and layout, so a change in mid-stream makes a
        // new one. The output rate stays the same.
        if (!converter || converterFormat != decoded->format || converterRate != decoded->sample_rate ||
            av_channel_layout_compare(&converterLayout.layout, &decoded->ch_layout) != 0) {
            SwrContext* made = nullptr;
            // The same layout out as in: channel for channel, no remixing.
            int result = swr_alloc_set_opts2(&made, &decoded->ch_layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(rate),
                                             &decoded->ch_layout, static_cast<AVSampleFormat>(decoded->format),
                                             decoded->sample_rate, 0, nullptr);
            if (result < 0 || !made) fail(path, _("Could not convert"), result < 0 ? result : AVERROR(ENOMEM));
            converter.reset(made);
            if ((result = swr_init(converter.get())) < 0) fail(path, _("Could not convert"), result);
            converterLayout.set(decoded->ch_layout);
            converterFormat = decoded->format;
            converterRate = decoded->sample_rate;
        }
        // An upper bound that counts samples the converter still holds; the number really made may
        // be smaller.
        const int capacity = swr_get_out_samples(converter.get(), decoded->nb_samples);
        if (capacity <= 0) return;
        planar.resize(static_cast<std::size_t>(capacity) * channels);
        std::vector<std::uint8_t*> planes(channels);
        // The planes lie `capacity` samples apart, not `got`, and the averaging below must use the
        // same stride. With a capacity of 1200, sample 5 of the second channel is at 1205.
        for (int c = 0; c < channels; ++c)
            planes[c] = reinterpret_cast<std::uint8_t*>(planar.data() + static_cast<std::size_t>(c) * capacity);
        const int got = swr_convert(converter.get(), planes.data(), capacity,
                                    const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples);
        if (got < 0) fail(path, _("Could not convert"), got);
        mono.resize(static_cast<std::size_t>(got));
        const float count = static_cast<float>(channels);
        for (int i = 0; i < got; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) sum += planar[static_cast<std::size_t>(c) * capacity + i];
            mono[i] = sum / count;
        }
        if (got <= 0) return;
        std::size_t skip = 0;
        if (!begun) {
            if (timed && decoded->best_effort_timestamp != AV_NOPTS_VALUE)
                position = static_cast<double>(decoded->best_effort_timestamp - origin) * timeBase;
            // Samples still to drop before `from`. At 44100 Hz with `from` 10, a frame of 1152
            // samples at 9.95 s has 2205 ahead and is dropped whole; the next has 1053 ahead, so
            // its last 99 samples are the first delivered, at 10 s.
            const double ahead = std::round((from - position) * rate);
            if (ahead >= static_cast<double>(got)) {
                position += got / rate;
                return;
            }
            // When the frame already starts after `from`, nothing is skipped and `begin` gets the
            // later time.
            skip = ahead > 0 ? static_cast<std::size_t>(ahead) : 0;
            begin(rate, tags, position + static_cast<double>(skip) / rate);
            begun = true;
        }
        if (!sink(mono.data() + skip, mono.size() - skip)) stopped = true;
    };

    // One packet may yield no frame or several. All are taken before the next packet is sent,
    // since a decoder with a full output refuses more input.
    auto drain = [&]() {
        for (;;) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            // A damaged frame is skipped, as players do.
            if (received < 0) return;
            take(frame.get());
            av_frame_unref(frame.get());
            if (stopped) return;
        }
    };

    while (!stopped) {
        status = av_read_frame(format.get(), packet.get());
        if (status == AVERROR_EOF) break;
        if (status < 0) fail(path, _("Could not read"), status);
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            // Invalid data costs only this packet, and decoding goes on with the next. The packet
            // is released first, so that it is free for reuse on every path.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                fail(path, _("Could not decode"), sent);
            drain();
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (!stopped) {
        // A null packet tells the decoder that the input is over, so that it gives out the frames
        // it has held back. Once the sink has stopped, nobody wants them.
        avcodec_send_packet(decoder.get(), nullptr);
        drain();
    }
}

}  // namespace

void decodeMusicFile(const std::filesystem::path& path,
                     const std::function<void(double sampleRate, const MusicTags& tags)>& begin,
                     const std::function<bool(const float* samples, std::size_t count)>& sink) {
    decode(
        path, 0, [&](double rate, const MusicTags& tags, double) { begin(rate, tags); }, sink);
}

void decodeMusicFileFrom(const std::filesystem::path& path, double from,
                         const std::function<void(double sampleRate, double firstSample)>& begin,
                         const std::function<bool(const float* samples, std::size_t count)>& sink) {
    // A negative time becomes 0, which means no seek and `begin` called at once with 0.
    decode(
        path, std::max(from, 0.0), [&](double rate, const MusicTags&, double first) { begin(rate, first); }, sink);
}

}  // namespace karvona
