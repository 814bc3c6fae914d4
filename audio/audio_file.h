#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karvona {

// Sample layout of a PCM buffer. Only Float32 buffers carry float channel data.
enum class CommonFormat { Float32, Int16 };

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    CommonFormat commonFormat = CommonFormat::Float32;
    bool interleaved = false;

    // 32-bit float, non-interleaved: the processing format of every file.
    static AudioFormat standard(double sampleRate, std::uint32_t channels);

    bool operator==(const AudioFormat&) const = default;
    // One line, e.g. "2 ch, 48000 Hz, Float32, deinterleaved".
    std::string description() const;
};

// Audio samples with one float array per channel. A buffer either owns its
// storage or wraps arrays owned by someone else (a capture buffer), without
// copying them.
class PCMBuffer {
public:
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    // The arrays must outlive the buffer; frameLength starts at frameCapacity.
    static PCMBuffer wrapping(const AudioFormat& format, std::vector<float*> channels, std::uint32_t frameCapacity);

    PCMBuffer(PCMBuffer&&) noexcept = default;
    PCMBuffer& operator=(PCMBuffer&&) noexcept = default;

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);
    // nullptr unless the format is Float32 and not interleaved.
    float* const* floatChannelData() const;

private:
    PCMBuffer() = default;

    AudioFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    std::vector<float> storage_;
    std::vector<float*> channels_;
};

enum class AudioCodec { AAC, LinearPCM, FLAC, Opus };

// A picture to embed in an exported file: PNG or JPEG bytes with their type
// and size in pixels (0 where unknown).
struct EmbeddedPicture {
    std::string mimeType;
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What a tagged container carries besides the audio: the tag keys of a
// recording's tag object ("title", "artist", ...) with their text, and a front
// cover.
struct AudioFileMetadata {
    std::vector<std::pair<std::string, std::string>> tags;
    std::optional<EmbeddedPicture> picture;

    bool empty() const { return tags.empty() && !picture; }
};

// The choices a file is opened for writing with. The optional members are
// present only for the codec that uses them.
struct AudioFileSettings {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    AudioCodec codec = AudioCodec::LinearPCM;
    std::optional<std::int64_t> bitRate;  // AAC and Opus, bits per second
    std::optional<bool> constantBitRate;  // AAC
    std::optional<int> bitDepth;          // PCM
    std::optional<bool> isFloat;          // PCM
    std::optional<bool> isBigEndian;      // PCM

    // How many entries the settings carry (rate and channels included).
    std::size_t entryCount() const {
        return 3 + bitRate.has_value() + constantBitRate.has_value() + bitDepth.has_value() + isFloat.has_value() +
               isBigEndian.has_value();
    }
};

// Writes one audio file. The container follows the path's extension: ".caf"
// Core Audio Format and ".wav" WAVE (16-bit little-endian integer PCM, from
// float with clipping), ".m4a" MPEG-4 audio with AAC at a constant bit rate,
// ".flac" FLAC of 16-bit samples, ".opus" Opus in Ogg. Samples are handed
// over as float, non-interleaved. MPEG-4, FLAC and Ogg files carry the
// metadata of the options; the PCM containers carry none.
class AudioFileWriter {
public:
    struct Options {
        // Rewrite the PCM header after every write, so that a process killed
        // mid-recording leaves a file readable up to its last written frame.
        bool keepHeaderCurrent = false;
        AudioFileMetadata metadata;
        // WAVE: the frames that will be written, when known. A file that
        // stays within longestPlainWavFrames() is plain WAVE and refuses to
        // grow past it; a longer one is RF64. One of unknown length is RF64
        // that libsndfile completes as plain WAVE when it stayed under 4 GiB.
        std::optional<std::int64_t> frames;
    };

    // Throws PlatformError when the file cannot be created or the settings are
    // not supported.
    static std::unique_ptr<AudioFileWriter> open(const std::filesystem::path& path, const AudioFileSettings& settings);
    static std::unique_ptr<AudioFileWriter> open(const std::filesystem::path& path, const AudioFileSettings& settings,
                                                 const Options& options);
    // Destruction completes the file like close(), ignoring errors.
    virtual ~AudioFileWriter() = default;

    virtual const AudioFormat& processingFormat() const = 0;
    // The buffer must be in the processing format. Throws PlatformError.
    virtual void write(const PCMBuffer& buffer) = 0;
    // Completes the file on disk; further writes fail. Throws PlatformError.
    virtual void close() = 0;
};

// The most frames of 16-bit PCM with `channels` channels that a plain WAVE
// file holds: its sizes are 32-bit, 4 GiB with the header (6 h 12 min 49 s
// of 48 kHz stereo).
std::int64_t longestPlainWavFrames(std::uint32_t channels);

// Reads CAF and WAVE files (and whatever else the PCM layer knows) as float,
// non-interleaved samples at the file's own rate and channel count.
class AudioFileReader {
public:
    // Throws PlatformError when the file cannot be opened or is not audio.
    static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& path);
    virtual ~AudioFileReader() = default;

    virtual const AudioFormat& processingFormat() const = 0;
    // Length in frames.
    virtual std::int64_t length() const = 0;
    virtual std::int64_t framePosition() const = 0;
    // Exact; throws PlatformError outside 0...length.
    virtual void setFramePosition(std::int64_t frame) = 0;
    // Reads up to frames (clamped to the buffer's capacity) into buffer, sets its
    // frameLength to the frames read and advances the position. At the end it
    // reads 0 frames without an error. Throws PlatformError.
    virtual std::uint32_t read(PCMBuffer& buffer, std::uint32_t frames) = 0;
    // Like read(), but into one interleaved array of at least frames ×
    // channelCount floats, which spares whole-file scans the per-channel copy.
    virtual std::uint32_t readInterleaved(float* destination, std::uint32_t frames) = 0;
};

// Error domain of the audio file layer.
inline constexpr const char* kAudioFileErrorDomain = "audio-file";

}  // namespace karvona
