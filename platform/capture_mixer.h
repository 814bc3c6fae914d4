#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace karvona {

// Mixes the record streams of one capture onto a single frame timeline and
// cuts the result into short planar buffers.
//
// The audio server delivers each stream at its own pace, and a paused stream
// may deliver nothing at all, so the timeline advances as far as every stream
// heard from recently has delivered; streams quiet for longer than the active
// window count as silence, and with no stream active the timeline is paced by
// the clock so that buffers keep coming while the browser is quiet. A stream
// whose data would land behind the timeline (new, or back after a pause)
// joins at the current position.
//
// Pure and single-threaded: the caller passes the clock in and serialises
// the calls. The output runs inside the call that produced the frames.
class CaptureMixer {
public:
    struct Options {
        double sampleRate = 48000;
        std::uint32_t channels = 2;
        // A stream heard from within this many seconds is waited for.
        double activeWindow = 0.2;
        // Most audio one stream may hold ahead of the timeline, in seconds.
        double maxBacklog = 0.2;
        // Output buffers are between these lengths, in seconds; while audio
        // flows they are of the longer one.
        double minBuffer = 0.010;
        double maxBuffer = 0.020;
    };
    using StreamId = std::uint64_t;
    // One buffer of mixed audio, one vector per channel, all of one length.
    using Output = std::function<void(std::vector<std::vector<float>> channels)>;

    CaptureMixer(Options options, Output output);

    // Empties the mixer and puts the timeline at frame 0 at time `now`.
    void start(double now);
    StreamId addStream();
    // Frames the stream already delivered are still mixed.
    void removeStream(StreamId id);
    // `interleaved` holds frames × channels samples.
    void append(StreamId id, const float* interleaved, std::uint32_t frames, double now);
    // A gap the server reported in the stream.
    void appendSilence(StreamId id, std::uint32_t frames, double now);
    // Lets the clock advance the timeline when no stream is active.
    void tick(double now);

    // Frames handed to the output since start().
    std::int64_t position() const { return position_; }
    std::size_t streamCount() const { return streams_.size(); }
    // Frames the stream holds ahead of the timeline (0 for an unknown id).
    std::int64_t backlog(StreamId id) const;

    std::uint32_t minBufferFrames() const { return minFrames_; }
    std::uint32_t maxBufferFrames() const { return maxFrames_; }

private:
    struct Stream {
        StreamId id = 0;
        // Timeline frame of the first held frame.
        std::int64_t base = 0;
        // Interleaved samples; frames before `head` are already mixed.
        std::vector<float> samples;
        std::size_t head = 0;
        bool heard = false;
        double lastHeard = 0;
        bool removed = false;
    };

    Stream* find(StreamId id);
    std::int64_t heldFrames(const Stream& stream) const;
    std::int64_t end(const Stream& stream) const { return stream.base + heldFrames(stream); }
    // Makes room for `frames` more frames at the stream's end and returns them.
    float* reserve(Stream& stream, std::uint32_t frames, double now);
    void pump(double now, bool delivered);
    void emit(std::int64_t frames);
    void consume();

    Options options_;
    Output output_;
    std::uint32_t channels_;
    std::uint32_t minFrames_;
    std::uint32_t maxFrames_;
    std::int64_t backlogFrames_;
    std::vector<Stream> streams_;
    StreamId nextId_ = 1;
    std::int64_t position_ = 0;
    // The timeline frame that belonged to this moment; the clock paces the
    // timeline from here while no stream is active.
    double anchorTime_ = 0;
    std::int64_t anchorFrame_ = 0;
};

}  // namespace karvona
