// MPEG-4 audio files with AAC LC through FFmpeg's native encoder and its
// iPod muxer (major brand "M4A "), tagged in its item list, the cover as
// "covr".

extern "C" {
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cmath>
#include <string>

#include "capture/audio_file_ffmpeg.h"

namespace karvona::audio_file_detail {
namespace {

// Gives the generic FFmpeg metadata key for one of the recorder's tags, so "year" becomes "date"
// and "albumArtist" becomes "album_artist". The match is exact and case-sensitive. A tag without
// an entry gives null, and open() then leaves it out of the file.
const char* mp4MetadataKey(const std::string& key) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"title", "title"}, {"artist", "artist"},      {"album", "album"}, {"albumArtist", "album_artist"},
        {"year", "date"},   {"trackNumber", "track"}, {"genre", "genre"}, {"comment", "comment"},
    };
    for (const auto& [tag, name] : kNames)
        if (key == tag) return name;
    return nullptr;
}

class AACFileWriterImpl final : public FFmpegFileWriter {
public:
    using FFmpegFileWriter::FFmpegFileWriter;

    // The order matters, because libavformat takes the tags and the set of streams when it writes
    // the header. Both are therefore in place before openFile, while the cover's packet can only
    // be written after it. Without a bit rate in the settings, 128000 is used.
    void open(const AudioFileSettings& settings, const AudioFileMetadata& metadata) {
        const int rate = storableSampleRate(settings.sampleRate);
        format_ = AudioFormat::standard(rate, settings.channels);
        setUp({"aac", "ipod", "AAC", AV_SAMPLE_FMT_FLTP, rate}, settings.bitRate.value_or(128000),
              [](AVCodecContext* encoder) { encoder->profile = FF_PROFILE_AAC_LOW; });

        for (const auto& [key, value] : metadata.tags)
            if (const char* name = mp4MetadataKey(key); name && !value.empty())
                av_dict_set(&muxer_->metadata, name, value.c_str(), 0);
        if (metadata.picture) addCover(*metadata.picture);

        AVDictionary* options = nullptr;
        // A movie timescale of the sample rate states the duration to the
        // frame; the edit list hides the encoder's priming and padding.
        av_dict_set(&options, "movflags", "+faststart", 0);
        // At 44100 Hz one unit of the movie's clock is then one sample frame; a clock of 1000
        // units a second would round the duration to steps of 44.1 frames.
        av_dict_set_int(&options, "movie_timescale", rate, 0);
        av_dict_set(&options, "use_editlist", "1", 0);
        openFile(options);
        if (cover_) writeCover(*metadata.picture);
    }

    // Cuts buffers of any length into the encoder's fixed frame size. A partly filled frame
    // carries over to the next call, with filled_ as the fill position.
    void write(const PCMBuffer& buffer) override {
        const std::string action = "Could not write to the audio file";
        checkWritable(buffer);
        float* const* source = buffer.floatChannelData();
        const int frameSize = encoder_->frame_size;
        std::uint32_t done = 0;
        const std::uint32_t total = buffer.frameLength();
        while (done < total) {
            AVFrame* frame = frameToFill(action);
            // Takes what is left of the buffer or what still fits the frame, whichever is less.
            // With a frame size of 1024, 1000 samples already filled and 480 coming in, this pass
            // copies 24 and leaves 456 for the next. The loop only advances while filled_ is below
            // the frame size here.
            const int n = static_cast<int>(std::min<std::uint32_t>(total - done,
                                                                   static_cast<std::uint32_t>(frameSize - filled_)));
            for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
                const float* in = source[c] + done;
                // AV_SAMPLE_FMT_FLTP is planar, so each channel has its own plane and filled_
                // counts samples, not bytes.
                float* out = reinterpret_cast<float*>(frame->extended_data[c]) + filled_;
                // The encoder rejects non-finite input outright; clip like the
                // PCM containers do.
                for (int i = 0; i < n; ++i) {
                    const float v = in[i];
                    // NaN needs its own test because std::clamp would return it unchanged;
                    // infinities end up at -1 or 1.
                    out[i] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
                }
            }
            done += static_cast<std::uint32_t>(n);
            filled(n, action);
        }
    }

private:
    // The muxer takes the cover from an attached-picture stream.
    void addCover(const EmbeddedPicture& picture) {
        // The muxer context owns the stream, so cover_ is only borrowed and is not freed here.
        cover_ = avformat_new_stream(muxer_, nullptr);
        if (!cover_) failWith(AVERROR(ENOMEM), "Could not create the audio file");
        cover_->disposition = AV_DISPOSITION_ATTACHED_PIC;
        cover_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        cover_->codecpar->codec_id = picture.mimeType == "image/png" ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
        cover_->codecpar->width = static_cast<int>(picture.width);
        cover_->codecpar->height = static_cast<int>(picture.height);
    }

    void writeCover(const EmbeddedPicture& picture) {
        const std::string action = "Could not create the audio file";
        AVPacket* packet = av_packet_alloc();
        if (!packet) failWith(AVERROR(ENOMEM), action);
        int err = av_new_packet(packet, static_cast<int>(picture.bytes.size()));
        if (err >= 0) {
            std::copy(picture.bytes.begin(), picture.bytes.end(), packet->data);
            packet->stream_index = cover_->index;
            packet->flags |= AV_PKT_FLAG_KEY;
            err = av_write_frame(muxer_, packet);
        }
        // av_write_frame leaves the packet with its caller, so it is freed on success and on
        // failure alike, and before failWith leaves the function.
        av_packet_free(&packet);
        if (err < 0) failWith(err, action);
    }

    AVStream* cover_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openAACWriter(const std::filesystem::path& path,
                                               const AudioFileSettings& settings,
                                               const AudioFileMetadata& metadata) {
    return openOrRemove<AACFileWriterImpl>(path, settings, metadata);
}

}  // namespace karvona::audio_file_detail
