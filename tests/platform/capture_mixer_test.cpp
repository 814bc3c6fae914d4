// The capture mixer's timeline, driven with synthetic streams and a clock
// that only moves when the case says so.

#include "platform/capture_mixer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace karvona {
namespace {

// Drives the mixer with scripted events and checks what it hands to its output callback. A table
// lists, per case, the events and the output they should give; one loop replays them against a
// fresh mixer, collects the buffers and folds the left channel into stretches of equal value to
// compare. Time is passed in with the calls, so nothing sleeps or depends on the machine's speed.
// A second test checks the life of a stream around removal and restart, which the sample values
// alone would not show.
struct Event {
    enum Kind { Data, Hole, Tick, Remove };
    double time;
    Kind kind;
    int stream = 0;
    std::uint32_t frames = 0;
    float value = 0;
};

// A stretch of output in which the left channel holds one value.
struct Stretch {
    std::int64_t frames;
    float value;
    // Compares floats exactly. The table can rely on that because 0.25, 0.5 and their sum 0.75
    // have exact binary representations; a value such as 0.1 could fail through rounding.
    bool operator==(const Stretch&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Stretch.
void PrintTo(const Stretch& stretch, std::ostream* out) { *out << stretch.frames << "×" << stretch.value; }

Event data(double time, int stream, std::uint32_t frames, float value) {
    return {time, Event::Data, stream, frames, value};
}
Event hole(double time, int stream, std::uint32_t frames) { return {time, Event::Hole, stream, frames}; }
Event tick(double time) { return {time, Event::Tick}; }
Event removal(double time, int stream) { return {time, Event::Remove, stream}; }

struct Case {
    const char* name;
    // Streams added before the first event. An event's stream number indexes them, so it must be
    // below this count.
    int streams;
    std::vector<Event> events;
    // Buffer boundaries don't show here: two 960-frame buffers of 0.5 are expected as one stretch
    // of 1920.
    std::vector<Stretch> expected;
    // Frames each stream still holds ahead of the timeline at the end.
    std::vector<std::int64_t> backlogs = {};
};

// At 48000 Hz: 480 frames are 10 ms, 960 are 20 ms, 9600 are the 200 ms
// limits. While audio flows only 20 ms buffers go out.
const std::vector<Case> kCases = {
    {"one stream passes through", 1, {data(0.02, 0, 960, 0.5f), data(0.04, 0, 960, 0.5f)}, {{1920, 0.5f}}},
    {"less than 20 ms waits for more audio or for the clock",
     1,
     {data(0.01, 0, 300, 0.5f), data(0.02, 0, 300, 0.25f), data(0.03, 0, 300, 0.25f), tick(0.06)},
     {{300, 0.5f}, {600, 0.25f}}},
    {"streams are summed where both delivered",
     2,
     {data(0.01, 0, 960, 0.25f), data(0.015, 1, 960, 0.5f), data(0.02, 0, 960, 0.25f), data(0.025, 1, 960, 0.5f)},
     {{960, 0.25f}, {960, 0.75f}},
     {0, 960}},
    {"no stream: silence paced by the clock", 1, {tick(0.005), tick(0.01), tick(0.035)}, {{1440, 0}}},
    {"a new stream joins at the current position",
     1,
     {tick(0.05), tick(0.1), data(0.1, 0, 960, 0.5f)},
     {{4800, 0}, {960, 0.5f}}},
    {"a quiet stream holds the timeline back for at most 200 ms",
     2,
     {data(0.01, 0, 480, 0.25f), data(0.01, 1, 480, 0.5f), data(0.02, 0, 480, 0.25f), data(0.11, 0, 4320, 0.25f),
      data(0.21, 0, 4800, 0.25f), data(0.22, 0, 480, 0.25f)},
     {{480, 0.75f}, {10080, 0.25f}}},
    {"a stream back after a pause rejoins at the current position",
     1,
     {data(0.01, 0, 480, 0.25f), tick(0.25), tick(0.5), data(0.5, 0, 960, 0.25f)},
     {{480, 0.25f}, {23520, 0}, {960, 0.25f}}},
    {"a hole is silence",
     1,
     {data(0.01, 0, 480, 0.5f), hole(0.02, 0, 480), data(0.03, 0, 480, 0.5f), tick(0.1)},
     {{480, 0.5f}, {480, 0}, {480, 0.5f}}},
    {"a stream ahead keeps at most 200 ms; the lagging one gets a gap",
     2,
     {data(0.01, 0, 960, 0.25f), data(0.01, 1, 960, 0.5f), data(0.02, 0, 15000, 0.25f), data(0.03, 1, 960, 0.5f)},
     {{960, 0.25f}, {960, 0.75f}, {4440, 0.25f}, {960, 0.75f}},
     {8640, 0}},
    {"a removed stream's audio is still mixed",
     2,
     {data(0.01, 1, 960, 0.5f), data(0.011, 0, 960, 0.25f), removal(0.012, 0), tick(0.013), data(0.02, 1, 960, 0.5f),
      data(0.03, 1, 960, 0.5f)},
     {{960, 0.5f}, {960, 0.75f}, {960, 0.5f}},
     {0, 0}},
};

TEST(CaptureMixerTest, Timeline) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> buffers;
        int mismatchedChannels = 0;
        CaptureMixer mixer({}, [&](std::vector<std::vector<float>> channels) {
            // A failed assertion leaves only this callback: the buffer is not kept, but the case
            // runs on to its later checks.
            ASSERT_EQ(channels.size(), 2u);
            for (std::size_t i = 0; i < channels[0].size(); ++i) {
                // The right channel is fed as the negated left, so swapped or mixed-up channels
                // are noticed. Silence passes too, since 0 equals -0.
                if (channels[1][i] != -channels[0][i]) ++mismatchedChannels;
            }
            buffers.push_back(std::move(channels[0]));
        });
        // Has to come before the streams are added, because starting empties the mixer and would
        // drop them.
        mixer.start(0);
        std::vector<CaptureMixer::StreamId> ids;
        for (int i = 0; i < c.streams; ++i) ids.push_back(mixer.addStream());

        for (const Event& event : c.events) {
            switch (event.kind) {
                case Event::Data: {
                    std::vector<float> interleaved;
                    for (std::uint32_t frame = 0; frame < event.frames; ++frame) {
                        interleaved.push_back(event.value);
                        interleaved.push_back(-event.value);
                    }
                    mixer.append(ids[event.stream], interleaved.data(), event.frames, event.time);
                    break;
                }
                case Event::Hole: mixer.appendSilence(ids[event.stream], event.frames, event.time); break;
                case Event::Tick: mixer.tick(event.time); break;
                case Event::Remove: mixer.removeStream(ids[event.stream]); break;
            }
        }

        std::vector<Stretch> runs;
        std::int64_t total = 0;
        for (const auto& buffer : buffers) {
            // With the clock at 0.035 s, 1680 frames are due but the silence case expects 1440:
            // the last 240 are under 10 ms and wait.
            EXPECT_GE(buffer.size(), 480u) << "buffers are 10 to 20 ms long";
            EXPECT_LE(buffer.size(), 960u) << "buffers are 10 to 20 ms long";
            for (float sample : buffer) {
                if (runs.empty() || runs.back().value != sample) runs.push_back({0, sample});
                ++runs.back().frames;
            }
            total += static_cast<std::int64_t>(buffer.size());
        }
        EXPECT_EQ(runs, c.expected);
        EXPECT_EQ(mixer.position(), total);
        EXPECT_EQ(mismatchedChannels, 0);
        // A case without backlogs skips this check. In the case of the stream ahead, stream 0
        // delivered 960 + 15000 = 15960 frames and 7320 went out, which leaves 8640.
        for (std::size_t i = 0; i < c.backlogs.size(); ++i) EXPECT_EQ(mixer.backlog(ids[i]), c.backlogs[i]) << i;
    }
}

TEST(CaptureMixerTest, ARemovedStreamIsDroppedOnceMixedAndStartEmptiesTheMixer) {
    int buffers = 0;
    CaptureMixer mixer({}, [&](std::vector<std::vector<float>>) { ++buffers; });
    mixer.start(10);
    const auto kept = mixer.addStream();
    const auto removed = mixer.addStream();
    // Two interleaved channels, so 1920 samples make 960 frames.
    const std::vector<float> frames(2 * 960, 0.1f);
    mixer.append(kept, frames.data(), 960, 10.01);
    mixer.append(removed, frames.data(), 960, 10.01);
    mixer.removeStream(removed);
    EXPECT_EQ(mixer.streamCount(), 2u) << "its audio is not mixed yet";
    // Carries the timeline over the removed stream's 960 frames, after which that stream can go.
    mixer.append(kept, frames.data(), 960, 10.02);
    EXPECT_EQ(mixer.streamCount(), 1u);
    EXPECT_EQ(mixer.position(), 1920);
    // Audio for a removed stream is ignored.
    mixer.append(removed, frames.data(), 960, 10.03);
    EXPECT_EQ(mixer.backlog(removed), 0);

    mixer.start(20);
    EXPECT_EQ(mixer.position(), 0);
    EXPECT_EQ(mixer.streamCount(), 0u);
    // Taken after the restart, so only buffers caused by the tick are counted.
    const int before = buffers;
    mixer.tick(20.02);
    EXPECT_EQ(mixer.position(), 960) << "the clock counts from the new start";
    EXPECT_EQ(buffers, before + 1);
}

}  // namespace
}  // namespace karvona
