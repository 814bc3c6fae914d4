#pragma once

// Shared by the writers that encode through FFmpeg (audio_file_aac.cpp,
// audio_file_opus.cpp): one encoder feeding one muxer, fixed-size frames.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <string>

#include "audio/audio_file_internal.h"

namespace karvona::audio_file_detail {

std::string ffmpegErrorText(int err);

class FFmpegFileWriter : public AudioFileWriter {
public:
    explicit FFmpegFileWriter(std::filesystem::path path) : path_(std::move(path)) {}
    // Completes a file whose header is written, ignoring errors.
    ~FFmpegFileWriter() override;

    bool createdFile() const { return createdFile_; }
    const AudioFormat& processingFormat() const override { return format_; }
    void close() override;

protected:
    struct EncoderChoice {
        const char* codec;  // FFmpeg's encoder name
        const char* muxer;  // its output format name
        const char* label;  // how errors name it ("AAC")
        AVSampleFormat sampleFormat;
        int sampleRate;  // the encoder's, which may differ from the input's
    };

    // Creates muxer, stream, encoder and frame for format_; `tune` sets
    // encoder fields of its own before the encoder opens.
    void setUp(const EncoderChoice& choice, std::int64_t bitRate, void (*tune)(AVCodecContext*));
    // Opens the file and writes the header with these muxer options (all
    // must be known to the muxer).
    void openFile(AVDictionary* options);
    // The frame being filled, made writable when it is still empty.
    AVFrame* frameToFill(const std::string& action);
    // `frames` more samples are in the frame; sends it once full.
    void filled(int frames, const std::string& action);
    // Checks the buffer against the processing format and an open file.
    void checkWritable(const PCMBuffer& buffer) const {
        audio_file_detail::checkWritable(buffer, format_, path_, closed_);
    }
    [[noreturn]] void failWith(int err, const std::string& action) const {
        fail(err, action, path_, ffmpegErrorText(err));
    }
    // Runs before the last frame goes out (a resampler's rest, say).
    virtual void flushInput(const std::string&) {}
    // What the destructor does, for a subclass whose flushInput needs its
    // own members: completes a file whose header is written, ignoring errors.
    void closeQuietly();

    std::filesystem::path path_;
    AudioFormat format_;
    AVFormatContext* muxer_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    int filled_ = 0;

private:
    void encodeFrame(const std::string& action);
    // Sends a frame (nullptr flushes) and writes every packet that results.
    void drain(const std::string& action, AVFrame* frame);
    void release();

    AVPacket* packet_ = nullptr;
    std::int64_t nextPts_ = 0;
    bool createdFile_ = false;
    bool headerWritten_ = false;
    bool closed_ = false;
};

}  // namespace karvona::audio_file_detail
