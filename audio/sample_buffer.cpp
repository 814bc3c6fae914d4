/*
 * Keeps float channels in a shared block and hands out raw pointers into it, together with a
 * reference that keeps them valid after the SampleBuffer is gone.
 */
#include "audio/sample_buffer.h"

namespace karvona {

SampleBuffer::SampleBuffer(const AudioFormat& format, std::vector<std::vector<float>> channels)
    : valid_(true),
      dataReady_(true),
      format_(format),
      numSamples_(channels.empty() ? 0 : static_cast<std::int64_t>(channels.front().size())),
      block_(std::make_shared<std::vector<std::vector<float>>>(std::move(channels))) {}

int SampleBuffer::getAudioBufferList(std::uint32_t bufferCount, AudioBufferList& list) const {
    if (status_ != 0) return status_;
    const std::size_t held = block_ ? block_->size() : 0;
    // Too large a bufferCount passes: asking a mono block for two gives one pointer and status 0.
    if (bufferCount < held || held == 0) return kArrayTooSmallStatus;
    list.channels.clear();
    list.frames = static_cast<std::uint32_t>(block_->front().size());
    for (auto& channel : *block_) {
        list.channels.push_back(channel.data());
        // The shortest channel decides: 480 and 478 samples give 478 frames.
        list.frames = std::min(list.frames, static_cast<std::uint32_t>(channel.size()));
    }
    list.blockBuffer = block_;
    return 0;
}

}  // namespace karvona
