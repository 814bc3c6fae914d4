/*
 * Checks the live meter from single spectrum bins up to the JSON object that shows a reading. The
 * pure functions bandBins, powerSpectrum, bandLevels and meterObject are tested with computed
 * tones and tables of cases. The stateful part goes through start, feed and snapshot: a feed
 * updates the levels at once, while bands come from a separate analysis task that is queued once
 * 2048 frames are in the ring. The MeterFeed fixture replaces the clock and the task queue, so a
 * test decides when time passes and when an analysis runs. One last feeding test uses the meter's
 * own queue.
 */
#include "capture/live_audio_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

namespace karvona {
namespace {

using Samples = std::vector<float>;

Samples sine(double frequency, double sampleRate, std::size_t frames, double amplitude = 1.0) {
    Samples out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    return out;
}

// An owning buffer holding these channels.
PCMBuffer buffer(const std::vector<Samples>& channels, double sampleRate = 48000) {
    // The first channel sets the frame count for all of them, so the list must not be empty and no
    // channel may be longer than the first: the copy below writes each channel in full.
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    PCMBuffer out(AudioFormat::standard(sampleRate, static_cast<std::uint32_t>(channels.size())), frames);
    out.setFrameLength(frames);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), out.floatChannelData()[c]);
    return out;
}

double binCentre(int bin, double sampleRate) { return bin * sampleRate / 2048.0; }

// ---- Band levels ----

struct BinCase {
    double sampleRate;
    int band;
    int first;
    // One past the last bin, so band 0 at 48000 Hz, listed as 2 to 3, holds bin 2 alone. Band 15
    // ends at 768 there because 768 * 48000 / 2048 is the 18 kHz cap.
    int end;
};

class MeterBandBins : public ::testing::TestWithParam<BinCase> {};

TEST_P(MeterBandBins, SpanTheListedBins) {
    const BinCase c = GetParam();
    const auto bins = LiveAudioMeter::bandBins(c.band, c.sampleRate);
    EXPECT_FALSE(bins.empty);
    EXPECT_EQ(bins.first, c.first);
    EXPECT_EQ(bins.end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Bands, MeterBandBins,
                         ::testing::Values(BinCase{48000, 0, 2, 3}, BinCase{48000, 1, 3, 4}, BinCase{48000, 4, 8, 12},
                                           BinCase{48000, 8, 37, 54}, BinCase{48000, 12, 167, 245},
                                           BinCase{48000, 15, 525, 768},
                                           // The top edge is half the rate, 11025 Hz: the
                                           // last bin of the spectrum.
                                           BinCase{22050, 15, 721, 1024}));

struct ToneCase {
    const char* name;
    double sampleRate;
    double frequency;
    int loudBand;  // -1: no band reaches full scale
};

class MeterTone : public ::testing::TestWithParam<ToneCase> {};

// Feeds the same full-scale tone to both channels and checks every band. The loud band must read
// 1. A direct neighbour gets a looser limit than the rest because a Hann window spreads a tone
// over the adjacent bins: a tone on bin 2, all of band 0, also reaches bin 3, all of band 1, at
// half its amplitude.
TEST_P(MeterTone, LightsOnlyItsBand) {
    const ToneCase c = GetParam();
    const Samples tone = sine(c.frequency, c.sampleRate, 2048);
    const MeterBands levels = LiveAudioMeter::bandLevels(tone, tone, c.sampleRate);
    for (int band = 0; band < kMeterBandCount; ++band) {
        if (band == c.loudBand)
            EXPECT_NEAR(levels[band], 1.0, 1e-3) << "band " << band;
        else if (std::abs(band - c.loudBand) == 1)
            EXPECT_LT(levels[band], 0.95) << "band " << band;  // the window's main lobe
        else
            EXPECT_LT(levels[band], 0.6) << "band " << band;
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, MeterTone,
                         ::testing::Values(ToneCase{"Low", 48000, binCentre(2, 48000), 0},
                                           ToneCase{"Mid", 48000, binCentre(40, 48000), 8},
                                           ToneCase{"TopAt48k", 48000, binCentre(700, 48000), 15},
                                           // 18.5 kHz lies above the 18 kHz cap at 48000 Hz...
                                           ToneCase{"AboveCap", 48000, binCentre(789, 48000), -1},
                                           // ...while at 22050 Hz the top band reaches up to 11025 Hz.
                                           ToneCase{"TopAt22k", 22050, binCentre(1000, 22050), 15}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MeterSpectrum, FullScaleSineAtABinCentreReadsZeroDecibels) {
    for (int bin : {3, 100, 511, 1000}) {
        // The power is scaled so that a full-scale sine reads 1, which is 0 dB. Only 1024 bins
        // come back, since the upper half of a real signal's transform mirrors the lower.
        const auto power = LiveAudioMeter::powerSpectrum(sine(binCentre(bin, 48000), 48000, 2048));
        ASSERT_EQ(power.size(), 1024u);
        EXPECT_NEAR(10 * std::log10(power[bin]), 0.0, 0.05) << "bin " << bin;
        // Far from the tone the Hann window leaves practically nothing.
        EXPECT_LT(power[(bin + 512) % 1024], 1e-6) << "bin " << bin;
    }
}

TEST(MeterSpectrum, MatchesADirectTransform) {
    Samples block(2048);
    // A steady tone plus a sweep whose frequency keeps changing spreads energy over the spectrum,
    // so the bins compared below do not all sit near zero.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(std::sin(0.37 * i) * 0.4 + std::cos(0.011 * i * i) * 0.3);
    const auto power = LiveAudioMeter::powerSpectrum(block);
    for (int k : {0, 1, 17, 256, 1023}) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            // The window divides by 2047, so the first and the last sample both weigh zero, while
            // the transform's angle divides by the block length, 2048. Mixing up the two would
            // shift the results against the 1e-9 tolerance.
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 2047.0);
            const double angle = -2 * std::numbers::pi * k * static_cast<double>(i) / 2048.0;
            re += block[i] * w * std::cos(angle);
            im += block[i] * w * std::sin(angle);
        }
        // The factor 16 / 2048² makes a full-scale sine read 1: the sine gives 2048 / 2 = 1024,
        // the Hann window halves that to 512, and 512² * 16 / 2048² = 1. Bin 0 gets the same
        // factor as the others.
        EXPECT_NEAR(power[k], (re * re + im * im) * 16 / (2048.0 * 2048.0), 1e-9) << "bin " << k;
    }
}

// A zero sample rate, a block of 1024 instead of 2048 samples, and channels of unequal length each
// give all-zero bands. One short channel is enough to blank the result, even if the other is
// complete.
TEST(MeterSpectrum, UnusableInputGivesZeroBands) {
    const Samples tone = sine(1000, 48000, 2048), shortTone = sine(1000, 48000, 1024);
    EXPECT_EQ(LiveAudioMeter::bandLevels(tone, tone, 0), MeterBands{});
    EXPECT_EQ(LiveAudioMeter::bandLevels(shortTone, shortTone, 48000), MeterBands{});
    EXPECT_EQ(LiveAudioMeter::bandLevels(tone, shortTone, 48000), MeterBands{});
}

// ---- Feeding ----

// A meter on a fake clock whose analyses wait until the test runs them.
class MeterFeed : public ::testing::Test {
protected:
    // The meter asks for the time through the first function, so changing now moves its clock. The
    // second function only stores each analysis instead of running it.
    MeterFeed()
        : meter([this] { return now; }, [this](std::function<void()> task) { pending.push_back(std::move(task)); }) {}

    // Takes each task off the queue before running it, so a task that queued another one would not
    // disturb the loop; that one would run as well.
    void runAnalyses() {
        while (!pending.empty()) {
            auto task = std::move(pending.front());
            pending.pop_front();
            task();
        }
    }

    // Seconds. It starts above zero so that a lastPCM still at 0 shows that no buffer was taken,
    // and cannot be confused with a buffer taken at the start time.
    double now = 1.0;
    std::deque<std::function<void()>> pending;
    // Declared last: the functions it holds use now and pending, which must be built before the
    // meter and destroyed after it.
    LiveAudioMeter meter;
};

TEST_F(MeterFeed, MonoBufferFeedsBothRings) {
    meter.start();
    const Samples tone = sine(binCentre(40, 48000), 48000, 2048, 0.5);
    meter.feed(buffer({tone}));

    const auto reading = meter.snapshot();
    double squares = 0;
    for (float s : tone) squares += double(s) * s;
    EXPECT_NEAR(reading.rms, std::sqrt(squares / 2048), 1e-12);
    // The tone hits its maximum exactly on a sample: at frame 64 it has done 64 * 40 / 2048 = 1.25
    // cycles, where the sine is 1, so the peak equals the amplitude.
    EXPECT_NEAR(reading.peak, 0.5, 1e-6);
    EXPECT_EQ(reading.frames, 2048);

    ASSERT_EQ(pending.size(), 1u);
    runAnalyses();
    // Exact equality is fair here, because the analysis must have worked on the same 2048 samples,
    // with the mono channel standing in for both left and right.
    EXPECT_EQ(meter.snapshot().bands, LiveAudioMeter::bandLevels(tone, tone, 48000));
}

TEST_F(MeterFeed, NonFiniteFrameIsCountedButLeftOut) {
    meter.start();
    const float nan = std::nanf("");
    meter.feed(buffer({{0.25f, 0.9f, 0.5f, -0.5f}, {0.25f, nan, 0.5f, -0.5f}}));

    const auto reading = meter.snapshot();
    EXPECT_EQ(reading.frames, 4);
    EXPECT_DOUBLE_EQ(reading.peak, 0.5);  // 0.9 sits in the skipped frame
    // Three frames of two channels remain, six samples: 0.25 twice and 0.5 in size four times.
    // That is (0.125 + 1) / 6 = 0.1875 and a root of about 0.433.
    EXPECT_NEAR(reading.rms, std::sqrt((2 * 0.0625 + 4 * 0.25) / 6), 1e-12);

    // The skipped frame never reached the ring: 2047 more frames fill it only
    // with the one infinite frame left out as well.
    meter.feed(buffer({Samples(2043, 0.1f), Samples(2043, 0.1f)}));
    Samples left(2, 0.1f), right(2, 0.1f);
    right[0] = INFINITY;
    meter.feed(buffer({left, right}));
    EXPECT_TRUE(pending.empty());
    meter.feed(buffer({Samples(1, 0.1f), Samples(1, 0.1f)}));
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(meter.snapshot().frames, 4 + 2043 + 2 + 1);
}

struct IgnoredCase {
    const char* name;
    CommonFormat commonFormat;
    bool interleaved;
    std::uint32_t frames;
};

// Reuses the fixture's clock and queue, and adds the table of formats the meter must pass over.
class MeterIgnoredBuffer : public MeterFeed, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(MeterIgnoredBuffer, LeavesTheReadingUnchanged) {
    const IgnoredCase c = GetParam();
    meter.start();
    AudioFormat format{48000, 2, c.commonFormat, c.interleaved};
    PCMBuffer odd(format, 4096);
    odd.setFrameLength(c.frames);
    // Apart from the empty case, one of these buffers would already fill the ring if it were
    // accepted, so an empty queue shows that the meter really refused them.
    for (int i = 0; i < 3; ++i) meter.feed(odd);

    const auto reading = meter.snapshot();
    EXPECT_EQ(reading.frames, 0);
    EXPECT_EQ(reading.lastPCM, 0);
    EXPECT_TRUE(pending.empty());
    // An active meter that has counted no frames reads as waiting, so an unusable format looks the
    // same as no sound having arrived.
    EXPECT_EQ(meterObject(reading, now)["state"], "waiting");
}

INSTANTIATE_TEST_SUITE_P(Formats, MeterIgnoredBuffer,
                         ::testing::Values(IgnoredCase{"Int16", CommonFormat::Int16, false, 4096},
                                           IgnoredCase{"Interleaved", CommonFormat::Float32, true, 4096},
                                           IgnoredCase{"Empty", CommonFormat::Float32, false, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MeterFeed, InactiveMeterPublishesNothing) {
    // No start beforehand. The buffer holds twice the frames an analysis needs, so only the
    // missing start can keep the queue empty.
    meter.feed(buffer({Samples(4096, 0.5f), Samples(4096, 0.5f)}));
    const auto reading = meter.snapshot();
    EXPECT_FALSE(reading.active);
    EXPECT_EQ(reading.frames, 0);
    EXPECT_EQ(reading.peak, 0);
    EXPECT_TRUE(pending.empty());
}

TEST_F(MeterFeed, LevelWindowRestartsAfterATenthOfASecond) {
    meter.start();
    meter.feed(buffer({Samples(480, 0.8f)}));
    now += 0.05;
    meter.feed(buffer({Samples(480, 0.1f)}));
    EXPECT_NEAR(meter.snapshot().peak, 0.8, 1e-6);
    // Both buffers fall into one window and have equal length, so the result is the root of their
    // mean square: (0.64 + 0.01) / 2 = 0.325, about 0.57. The peak is still the 0.8 of the first.
    EXPECT_NEAR(meter.snapshot().rms, std::sqrt((0.64 + 0.01) / 2), 1e-6);
    EXPECT_EQ(meter.snapshot().lastPCM, now);

    now += 0.05;  // 0.1 s after the window began
    // This buffer opens a new window and is the only one in it, so 0.8 is forgotten. The frame
    // count is not tied to the window and keeps adding up to 1440.
    meter.feed(buffer({Samples(480, 0.1f)}));
    EXPECT_NEAR(meter.snapshot().peak, 0.1, 1e-6);
    EXPECT_NEAR(meter.snapshot().rms, 0.1, 1e-6);
    EXPECT_EQ(meter.snapshot().frames, 3 * 480);
}

TEST_F(MeterFeed, AnalysesAreSpacedAndNeverOverlap) {
    meter.start();
    const Samples tone = sine(binCentre(40, 48000), 48000, 2048);
    meter.feed(buffer({tone}));
    ASSERT_EQ(pending.size(), 1u);
    runAnalyses();
    EXPECT_NEAR(meter.snapshot().bands[8], 1.0, 1e-3);

    now += 0.05;  // only 0.05 s since the last one was scheduled
    meter.feed(buffer({tone}));
    EXPECT_TRUE(pending.empty());
    // Now 0.1 s have passed since the first analysis was scheduled, which is enough for the next.
    // It is deliberately left in the queue for the step that follows.
    now += 0.05;
    meter.feed(buffer({tone}));
    EXPECT_EQ(pending.size(), 1u);

    now += 0.2;  // due, but the previous one has not finished
    meter.feed(buffer({tone}));
    EXPECT_EQ(pending.size(), 1u);
}

TEST_F(MeterFeed, AnalysisFromBeforeStopNeverReachesTheNextRecording) {
    meter.start();
    const Samples tone = sine(binCentre(40, 48000), 48000, 2048);
    meter.feed(buffer({tone}));
    ASSERT_EQ(pending.size(), 1u);

    // The queued task outlives this stop and start. The clock then moves on a full second, so
    // spacing cannot be the reason why the next feed queues nothing new.
    meter.stop();
    meter.start();
    now += 1;
    meter.feed(buffer({tone}));
    EXPECT_EQ(pending.size(), 1u) << "the stale analysis still counts as busy";
    runAnalyses();
    // The old task runs and frees the meter for later analyses, but its result is dropped. The
    // 2048 frames counted below, not 4096, belong to the new recording alone.
    EXPECT_EQ(meter.snapshot().bands, MeterBands{});
    EXPECT_EQ(meter.snapshot().frames, 2048);

    // Once it has ended, analyses resume in the new recording.
    now += 0.1;
    meter.feed(buffer({tone}));
    ASSERT_EQ(pending.size(), 1u);
    runAnalyses();
    EXPECT_NEAR(meter.snapshot().bands[8], 1.0, 1e-3);
}

TEST_F(MeterFeed, BandsWaitForAFullRingAfterStart) {
    meter.start();
    const Samples tone = sine(binCentre(40, 48000), 48000, 2048);
    meter.feed(buffer({tone}));
    runAnalyses();
    meter.stop();
    EXPECT_EQ(meter.snapshot().bands, MeterBands{});

    meter.start();
    now += 1;
    // One frame short of a full ring. Had the 2048 samples from before the stop been kept, this
    // buffer would queue an analysis and mix two recordings.
    meter.feed(buffer({Samples(tone.begin(), tone.begin() + 2047)}));
    EXPECT_TRUE(pending.empty());
    // Levels do not wait for the ring: the peak is near 0 dB at once, while the bands are still
    // zero.
    EXPECT_GT(meterObject(meter.snapshot(), now)["peakDb"].get<double>(), -1.0);
    EXPECT_EQ(meter.snapshot().bands, MeterBands{});
}

TEST(MeterQueue, AnalysesOnItsOwnQueue) {
    // Without a second argument the meter runs analyses on its own queue. The clock stands still,
    // which is enough for the one analysis needed here.
    LiveAudioMeter meter([] { return 1.0; });
    meter.start();
    meter.feed(buffer({sine(binCentre(40, 48000), 48000, 2048)}));
    // The result arrives from another thread; wait for it without a fixed sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (meter.snapshot().bands[8] == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Band 8 contains bin 40, so a value other than zero there marks the arrival of the result. If
    // it never comes, the loop ends after ten seconds and this check fails instead of hanging.
    EXPECT_NEAR(meter.snapshot().bands[8], 1.0, 1e-3);
}

// ---- Meter object ----

struct ObjectCase {
    const char* name;
    LiveMeterReading reading;
    double now;
    const char* state;
    // Milliseconds between lastPCM and now; 1e9 stands for a meter that has counted no frames.
    double ageMs;
    double peakDb;
    double rmsDb;
    bool peakWarn;
    // Whether the bands of the reading pass through or are shown as zeros.
    bool bandsShown;
};

LiveMeterReading reading(bool active, std::int64_t frames, double lastPCM, double peak, double rms) {
    LiveMeterReading r;
    r.active = active;
    r.frames = frames;
    r.sampleRate = 44100;
    r.lastPCM = lastPCM;
    r.peak = peak;
    r.rms = rms;
    // A value other than zero in every band, so the test can tell bands passed through from bands
    // blanked.
    r.bands.fill(0.5);
    return r;
}

class MeterObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(MeterObject, Shows) {
    const ObjectCase c = GetParam();
    const Json object = meterObject(c.reading, c.now);
    // The seven fields are the ones checked below, so an added or dropped field fails here.
    EXPECT_EQ(object.size(), 7u);
    EXPECT_EQ(object["state"], c.state);
    EXPECT_NEAR(object["ageMs"].get<double>(), c.ageMs, 1e-6);
    EXPECT_NEAR(object["peakDb"].get<double>(), c.peakDb, 1e-3);
    EXPECT_NEAR(object["rmsDb"].get<double>(), c.rmsDb, 1e-3);
    EXPECT_EQ(object["peakWarn"], c.peakWarn);
    EXPECT_EQ(object["sampleRate"], 44100.0);
    ASSERT_EQ(object["bands"].size(), 16u);
    for (const auto& band : object["bands"]) EXPECT_EQ(band.get<double>(), c.bandsShown ? 0.5 : 0.0);
}

// With lastPCM 4.75 and now 5 the age is 250 ms, and 20 * log10 turns a peak of 0.5 into -6.02 dB
// and an RMS of 0.1 into -20 dB. Results are held between -80 and 0: 0.00004 would be about -88,
// and 1.5 about +3.5. A state other than signal shows -80 and zero bands whatever the reading
// holds. An age of 850 ms is still signal, 900 ms is stale, and a clock one second behind gives an
// age of 0, not -1000.
INSTANTIATE_TEST_SUITE_P(
    States, MeterObject,
    ::testing::Values(
        ObjectCase{"Idle", reading(false, 0, 0, 0, 0), 5, "idle", 1e9, -80, -80, false, false},
        ObjectCase{"Waiting", reading(true, 0, 0, 0.5, 0.5), 5, "waiting", 1e9, -80, -80, false, false},
        ObjectCase{"StoppedWithFrames", reading(false, 480, 4.75, 0.5, 0.5), 5, "idle", 250, -80, -80, false, false},
        ObjectCase{"Signal", reading(true, 480, 4.75, 0.5, 0.1), 5, "signal", 250, -6.0206, -20, false, true},
        ObjectCase{"SignalByRmsOnly", reading(true, 480, 4.75, 0.00002, 0.00004), 5, "signal", 250, -80, -80, false,
                   true},
        ObjectCase{"Silent", reading(true, 480, 4.75, 0.00003, 0.00001), 5, "silent", 250, -80, -80, false, false},
        ObjectCase{"AlmostStale", reading(true, 480, 0, 0.5, 0.1), 0.85, "signal", 850, -6.0206, -20, false, true},
        ObjectCase{"Stale", reading(true, 480, 0, 1.0, 0.5), 0.9, "stale", 900, -80, -80, false, false},
        ObjectCase{"ClockBehind", reading(true, 480, 5, 0.5, 0.1), 4, "signal", 0, -6.0206, -20, false, true},
        ObjectCase{"PeakWarnAtLimit", reading(true, 480, 4.75, 0.999, 0.1), 5, "signal", 250, -0.0087, -20, true, true},
        ObjectCase{"JustBelowPeakWarn", reading(true, 480, 4.75, 0.998, 0.1), 5, "signal", 250, -0.0174, -20, false,
                   true},
        ObjectCase{"OverFullScale", reading(true, 480, 4.75, 1.5, 1.2), 5, "signal", 250, 0, 0, true, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MeterObjectJSON, WaitingAgeIsAnInteger) {
    const std::string text = compactJSON(meterObject(reading(true, 0, 0, 0, 0), 3));
    // The table above reads the age as a double and would accept any notation. The comma in the
    // searched text makes sure the number is written out in full, without an exponent or a
    // trailing ".0".
    EXPECT_NE(text.find("\"ageMs\":1000000000,"), std::string::npos) << text;
}

}  // namespace
}  // namespace karvona
