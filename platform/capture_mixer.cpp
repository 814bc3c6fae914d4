/*
 * Sums the samples of several streams on one frame timeline and passes the result to the output in
 * planar buffers. Samples enter through append or appendSilence, which queue them in the stream
 * and call pump; tick calls pump with no new data. pump picks the frame to advance to, emit mixes
 * up to it and moves position_, and consume then drops the frames that lie behind. Between calls
 * of start, position_ never moves back.
 */
#include "platform/capture_mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace karvona {

namespace {

// At least 1, so that the remainder by maxFrames_ in pump never divides by zero. With the default
// options, 0.010 s gives 480 frames and 0.020 s gives 960.
std::uint32_t framesFor(double seconds, double sampleRate) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(seconds * sampleRate)));
}

}  // namespace

CaptureMixer::CaptureMixer(Options options, Output output)
    : options_(options),
      output_(std::move(output)),
      channels_(std::max<std::uint32_t>(1, options.channels)),
      minFrames_(framesFor(options.minBuffer, options.sampleRate)),
      maxFrames_(std::max(minFrames_, framesFor(options.maxBuffer, options.sampleRate))),
      backlogFrames_(framesFor(options.maxBacklog, options.sampleRate)) {}

// nextId_ is not reset, so an id from before start cannot match a later stream.
void CaptureMixer::start(double now) {
    streams_.clear();
    position_ = 0;
    anchorTime_ = now;
    anchorFrame_ = 0;
}

CaptureMixer::StreamId CaptureMixer::addStream() {
    Stream stream;
    stream.id = nextId_++;
    stream.base = position_;
    streams_.push_back(std::move(stream));
    return streams_.back().id;
}

// Only marks the stream: pump stops waiting for it, emit still mixes what it holds, and consume
// erases it once the timeline reaches its end.
void CaptureMixer::removeStream(StreamId id) {
    if (Stream* stream = find(id)) stream->removed = true;
    consume();
}

void CaptureMixer::append(StreamId id, const float* interleaved, std::uint32_t frames, double now) {
    Stream* stream = find(id);
    if (!stream || stream->removed) return;
    std::copy_n(interleaved, std::size_t{frames} * channels_, reserve(*stream, frames, now));
    pump(now, true);
}

void CaptureMixer::appendSilence(StreamId id, std::uint32_t frames, double now) {
    Stream* stream = find(id);
    if (!stream || stream->removed) return;
    std::fill_n(reserve(*stream, frames, now), std::size_t{frames} * channels_, 0.0f);
    pump(now, true);
}

void CaptureMixer::tick(double now) { pump(now, false); }

std::int64_t CaptureMixer::backlog(StreamId id) const {
    for (const Stream& stream : streams_) {
        if (stream.id == id) return std::max<std::int64_t>(0, end(stream) - position_);
    }
    return 0;
}

CaptureMixer::Stream* CaptureMixer::find(StreamId id) {
    for (Stream& stream : streams_) {
        if (stream.id == id) return &stream;
    }
    return nullptr;
}

std::int64_t CaptureMixer::heldFrames(const Stream& stream) const {
    return static_cast<std::int64_t>(stream.samples.size() / channels_ - stream.head);
}

// The returned pointer is good only until samples next changes size, so callers fill it before
// they call pump.
float* CaptureMixer::reserve(Stream& stream, std::uint32_t frames, double now) {
    if (end(stream) < position_) {
        // Everything it held is mixed already; it picks up where the timeline is.
        stream.samples.clear();
        stream.head = 0;
        stream.base = position_;
    }
    stream.heard = true;
    stream.lastHeard = now;
    const std::size_t at = stream.samples.size();
    stream.samples.resize(at + std::size_t{frames} * channels_);
    return stream.samples.data() + at;
}

void CaptureMixer::pump(double now, bool delivered) {
    std::int64_t target = std::numeric_limits<std::int64_t>::max();
    bool anyActive = false;
    for (const Stream& stream : streams_) {
        if (stream.removed || !stream.heard || now - stream.lastHeard > options_.activeWindow) continue;
        anyActive = true;
        target = std::min(target, end(stream));
    }
    if (anyActive) {
        // An active stream can end behind the timeline after a forced advance; the target must not
        // move back.
        target = std::max(target, position_);
        if (delivered) {
            anchorTime_ = now;
            anchorFrame_ = target;
        }
    } else {
        // The small allowance keeps a clock reading like 0.49 s from landing
        // one frame short through rounding.
        const double elapsed = std::max(0.0, now - anchorTime_);
        const auto paced = static_cast<std::int64_t>(std::floor(elapsed * options_.sampleRate + 1e-6));
        target = std::max(position_, anchorFrame_ + paced);
    }
    // A stream far ahead of a lagging one is not held back without end: the
    // lagging stream gets a gap instead.
    bool forced = false;
    for (const Stream& stream : streams_) {
        // With the defaults backlogFrames_ is 9600: a stream ending at 20000 while the target is
        // 9000 pushes the target to 10400.
        if (end(stream) - backlogFrames_ > target) {
            target = end(stream) - backlogFrames_;
            forced = true;
        }
    }

    // While audio flows, only whole longest buffers go out: half as many
    // hand-overs to the output's queue as the server's fragments would make.
    // The clock and the backlog limit also let a shorter rest go.
    std::int64_t frames = target - position_;
    // With maxFrames_ at 960, 1500 frames due on a delivery shrink to 960 and the other 540 wait;
    // a tick would send 960 and then 540.
    if (delivered && !forced) frames -= frames % maxFrames_;
    if (frames >= minFrames_) {
        emit(frames);
        consume();
    }
}

// A rest below minFrames_ stays held: with the defaults, of 1300 frames 960 go out and 340 wait
// for a later call.
void CaptureMixer::emit(std::int64_t frames) {
    while (frames >= minFrames_) {
        const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, maxFrames_));
        std::vector<std::vector<float>> out(channels_, std::vector<float>(length, 0.0f));
        const std::int64_t from = position_;
        const std::int64_t to = position_ + length;
        for (const Stream& stream : streams_) {
            // Only the overlap of the stream with this buffer is added; elsewhere the zeros stay,
            // which is how a gap becomes silence.
            const std::int64_t first = std::max(from, stream.base);
            const std::int64_t last = std::min(to, end(stream));
            if (first >= last) continue;
            const float* source =
                stream.samples.data() + (stream.head + static_cast<std::size_t>(first - stream.base)) * channels_;
            for (std::int64_t frame = first; frame < last; ++frame) {
                const std::size_t slot = static_cast<std::size_t>(frame - from);
                for (std::uint32_t channel = 0; channel < channels_; ++channel) out[channel][slot] += *source++;
            }
        }
        // Moved before the output runs, so position() already counts this buffer there.
        position_ = to;
        frames -= length;
        output_(std::move(out));
    }
}

void CaptureMixer::consume() {
    for (Stream& stream : streams_) {
        if (stream.base >= position_) continue;
        const std::int64_t mixed = std::min(position_ - stream.base, heldFrames(stream));
        stream.head += static_cast<std::size_t>(mixed);
        stream.base += mixed;
        // Erasing only once over half of the samples are mixed keeps the moves cheap, as fewer
        // remain than are dropped.
        if (stream.head * 2 * channels_ > stream.samples.size()) {
            stream.samples.erase(stream.samples.begin(),
                                 stream.samples.begin() + static_cast<std::ptrdiff_t>(stream.head * channels_));
            stream.head = 0;
        }
    }
    std::erase_if(streams_, [this](const Stream& stream) { return stream.removed && end(stream) <= position_; });
}

}  // namespace karvona
