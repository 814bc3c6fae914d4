#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_file.h"

namespace karvona {

// Stand-in for the capture service's audio sample buffer: a reference to
// non-interleaved float audio held in a shared block, plus the flags and the
// unpack status the writer looks at. Copies share the same block.
class SampleBuffer {
public:
    // Status of an unpack whose list has fewer buffers than the audio has
    // channels (the capture service's "array too small").
    static constexpr int kArrayTooSmallStatus = -12737;

    // What an unpack hands out: one pointer per channel into the block, and
    // the retained block that keeps those pointers alive.
    struct AudioBufferList {
        std::vector<float*> channels;
        std::uint32_t frames = 0;
        std::shared_ptr<const void> blockBuffer;
    };

    // An invalid buffer.
    SampleBuffer() = default;
    // A valid, ready buffer of this format holding these channels; the frame
    // count is the length of the first channel.
    SampleBuffer(const AudioFormat& format, std::vector<std::vector<float>> channels);

    bool isValid() const { return valid_; }
    void setValid(bool valid) { valid_ = valid; }
    bool dataIsReady() const { return dataReady_; }
    void setDataIsReady(bool ready) { dataReady_ = ready; }
    const std::optional<AudioFormat>& formatDescription() const { return format_; }
    void setFormatDescription(std::optional<AudioFormat> format) { format_ = std::move(format); }
    std::int64_t numSamples() const { return numSamples_; }
    void setNumSamples(std::int64_t frames) { numSamples_ = frames; }

    // The status the next unpacks report; 0 is success.
    int audioBufferListStatus() const { return status_; }
    void setAudioBufferListStatus(int status) { status_ = status; }

    // Fills list with pointers to the samples, without copying, for a list
    // with room for `bufferCount` buffers. Returns the unpack status; the list
    // is filled only when it is 0.
    int getAudioBufferList(std::uint32_t bufferCount, AudioBufferList& list) const;

private:
    bool valid_ = false;
    bool dataReady_ = false;
    std::optional<AudioFormat> format_;
    std::int64_t numSamples_ = 0;
    int status_ = 0;
    std::shared_ptr<std::vector<std::vector<float>>> block_;
};

}  // namespace karvona
