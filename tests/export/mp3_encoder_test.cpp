/*
 * Runs the MP3 encoder on audio held in memory and checks the calls made to LAME, the progress,
 * the log line and the files left behind. MemoryReader supplies the samples and can misreport its
 * format or run short, while WatchedLame stands in front of the real library, records calls and
 * can turn chosen ones into failures. The fixture joins them to a destination, a tag set and a
 * log. The last test encodes a range in separate pieces and compares the joined file with that of
 * a single run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "export/id3_tag.h"
#include "export/mp3_encoder.h"
#include "export_test_support.h"
#include "support/fakes.h"

namespace karvona::export_tests {
namespace {

using karvona::testing::FakeLog;

// Working audio in memory, in any format the encoder might be handed. Reads
// return nothing from `endsAt` on, like a file shorter than it claims.
class MemoryReader : public AudioFileReader {
public:
    // Members are initialised in the order of their declaration, so channels_ has to stay ahead of
    // format_ and endsAt_, which read it. At least one channel is needed, since its length stands
    // for the whole audio.
    MemoryReader(Channels channels, double sampleRate)
        : channels_(std::move(channels)),
          format_(AudioFormat::standard(sampleRate, static_cast<std::uint32_t>(channels_.size()))),
          endsAt_(static_cast<std::int64_t>(channels_.front().size())) {}

    // Writable, so that a test can change the reported format while the samples stay as they are.
    AudioFormat& format() { return format_; }
    void endAt(std::int64_t frame) { endsAt_ = frame; }

    const AudioFormat& processingFormat() const override { return format_; }
    // Still gives the full count after endAt, so a shortened reader promises more than read
    // delivers.
    std::int64_t length() const override { return static_cast<std::int64_t>(channels_.front().size()); }
    std::int64_t framePosition() const override { return position_; }
    void setFramePosition(std::int64_t frame) override { position_ = frame; }
    std::uint32_t read(PCMBuffer& buffer, std::uint32_t frames) override {
        // The request is cut to the buffer's capacity and then to what is left before endsAt_.
        // After endAt(30000), with the position at 18432 and a large enough buffer, a request for
        // 18432 frames gives 11568. The inner max keeps the upper bound at zero or more once the
        // position is past the end, as std::clamp needs its bounds in order.
        const auto n = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(std::min<std::int64_t>({frames, buffer.frameCapacity()}), 0,
                                     std::max<std::int64_t>(0, endsAt_ - position_)));
        for (std::size_t c = 0; c < channels_.size(); ++c)
            std::copy_n(channels_[c].begin() + position_, n, buffer.floatChannelData()[c]);
        buffer.setFrameLength(n);
        position_ += n;
        return n;
    }
    // Not used by the encoder.
    std::uint32_t readInterleaved(float*, std::uint32_t) { return 0; }

private:
    Channels channels_;
    AudioFormat format_;
    std::int64_t endsAt_;
    std::int64_t position_ = 0;
};

// The real library, with every call written down and chosen calls refused.
class WatchedLame : public LameLibrary {
public:
    // What one encode call was given. The lowest and highest values span both channels and are
    // taken as the samples arrive here, after anything the encoder did to them.
    struct Encode {
        int frames;
        int outputSize;
        bool sameArrays;
        float lowest;
        float highest;
    };

    lame_t init() override {
        // Written down before the null return, so a refused creation still shows as an "init".
        calls.push_back("init");
        return noHandle ? nullptr : LameLibrary::init();
    }
    // The setters hand their real call to set() as a lambda, so that a refusal can skip it. Enum
    // values are logged as integers.
    int setInSamplerate(lame_t h, int v) override { return set("in_samplerate", v, [&] { return LameLibrary::setInSamplerate(h, v); }); }
    int setNumChannels(lame_t h, int v) override { return set("num_channels", v, [&] { return LameLibrary::setNumChannels(h, v); }); }
    int setBrate(lame_t h, int v) override { return set("brate", v, [&] { return LameLibrary::setBrate(h, v); }); }
    int setVBR(lame_t h, vbr_mode v) override { return set("VBR", v, [&] { return LameLibrary::setVBR(h, v); }); }
    int setQuality(lame_t h, int v) override { return set("quality", v, [&] { return LameLibrary::setQuality(h, v); }); }
    int setMode(lame_t h, MPEG_mode v) override { return set("mode", v, [&] { return LameLibrary::setMode(h, v); }); }
    int setBWriteVbrTag(lame_t h, int v) override { return set("bWriteVbrTag", v, [&] { return LameLibrary::setBWriteVbrTag(h, v); }); }
    int setDisableReservoir(lame_t h, int v) override { return set("disable_reservoir", v, [&] { return LameLibrary::setDisableReservoir(h, v); }); }
    int initParams(lame_t h) override { return set("init_params", std::nullopt, [&] { return LameLibrary::initParams(h); }); }
    int encodeBufferIeeeFloat(lame_t h, const float* left, const float* right, int frames, unsigned char* output,
                              int outputSize) override {
        calls.push_back("encode");
        // Pointers are compared, not contents, to tell whether one array served for both sides.
        // The bounds start reversed and far outside full scale, so that ordinary samples replace
        // them at once.
        Encode e{frames, outputSize, left == right, 1e9f, -1e9f};
        for (const float* side : {left, right})
            for (int i = 0; i < frames; ++i) {
                e.lowest = std::min(e.lowest, side[i]);
                e.highest = std::max(e.highest, side[i]);
            }
        encodes.push_back(e);
        // A forced result returns before the library runs, so nothing is written to the output.
        if (encodeResult) return *encodeResult;
        return LameLibrary::encodeBufferIeeeFloat(h, left, right, frames, output, outputSize);
    }
    int encodeFlush(lame_t h, unsigned char* output, int outputSize) override {
        calls.push_back("flush " + std::to_string(outputSize));
        if (flushResult) return *flushResult;
        // Kept because the size of a file without audio can be checked only against what the real
        // flush returned.
        return lastFlushBytes = LameLibrary::encodeFlush(h, output, outputSize);
    }
    int close(lame_t h) override {
        calls.push_back("close");
        return LameLibrary::close(h);
    }

    // The calls other than "encode".
    std::vector<std::string> setup() const {
        std::vector<std::string> out;
        for (const auto& call : calls)
            if (call != "encode") out.push_back(call);
        return out;
    }

    std::vector<std::string> calls;
    std::vector<Encode> encodes;
    bool noHandle = false;
    std::string refused;  // the set call that returns -1
    std::optional<int> encodeResult;
    std::optional<int> flushResult;
    int lastFlushBytes = 0;

private:
    // The refusal is matched on the bare name, so "brate" is refused at whatever bitrate is set.
    // The call is logged first, which leaves the refused setting visible in the list.
    int set(const std::string& name, std::optional<int> value, const std::function<int()>& real) {
        calls.push_back(value ? name + " " + std::to_string(*value) : name);
        return name == refused ? -1 : real();
    }
};

// Stereo audio of 40000 frames with one sample replaced.
Channels withValue(std::size_t frame, float value) {
    Channels samples = musicLike(2, 40000);
    samples[1][frame] = value;
    return samples;
}

// The whole list is compared, so the order counts: init_params has to follow the settings it
// applies. In LAME's terms VBR 0 is a constant bitrate and mode 0 is plain stereo, and without the
// reservoir no frame borrows space from an earlier one. The flush size matches LAME's worst case
// for a chunk of 18432 frames: 1.25 * 18432 + 7200 = 30240.
const std::vector<std::string> kStereo256Setup = {
    "init", "in_samplerate 48000", "num_channels 2", "brate 256", "VBR 0", "quality 3", "mode 0",
    "bWriteVbrTag 0", "disable_reservoir 1", "init_params", "flush 30240", "close"};

// GoogleTest builds a new fixture for each test, so the recorded calls, log and progress start out
// empty. The encode helper reads destination and tags when it is called, which lets a test change
// them first.
class MP3EncoderTest : public ExportTest {
protected:
    void encode(MemoryReader& reader, std::int64_t frames, std::int64_t kbps,
                const std::function<bool()>& isCancelled = nullptr) {
        encodeMP3(reader, frames, kbps, destination, tags, isCancelled, [&](double v) { progress.push_back(v); },
                  &log, lame);
    }
    std::string failureOf(MemoryReader& reader, std::int64_t frames, std::int64_t kbps,
                          const std::function<bool()>& isCancelled = nullptr) {
        return recorderErrorOf([&] { encode(reader, frames, kbps, isCancelled); });
    }

    std::filesystem::path destination = out("track.mp3");
    TagSet tags{{"title", "Night Drive"}};
    WatchedLame lame;
    FakeLog log;
    std::vector<double> progress;
};

TEST_F(MP3EncoderTest, ConfiguresLameInOrderAndEncodesInFixedChunks) {
    MemoryReader reader(musicLike(2, 96000), 48000);
    encode(reader, 96000, 256);
    EXPECT_EQ(lame.setup(), kStereo256Setup);
    std::vector<int> chunks;
    for (const auto& e : lame.encodes) {
        chunks.push_back(e.frames);
        EXPECT_EQ(e.outputSize, 30240);
        EXPECT_FALSE(e.sameArrays);
    }
    // 96000 is 5 * 18432 + 3840, so the last call carries the bare remainder and is not padded to
    // a full chunk.
    EXPECT_EQ(chunks, (std::vector<int>{18432, 18432, 18432, 18432, 18432, 3840}));

    // The tag comes first; the progress stages follow the chunks.
    const std::string bytes = readBytes(destination);
    const auto tag = buildID3Tag(tags);
    EXPECT_EQ(bytes.substr(0, tag.size()), std::string(tag.begin(), tag.end()));
    ASSERT_EQ(progress.size(), 9u);
    // The chunks share the first 95 percent: the first one reports 0.95 * 18432 / 96000 = 0.1824.
    // The min holds the sixth at 0.95, because six full chunks would count 110592 frames.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(progress[i], 0.95 * std::min(1.0, (i + 1) * 18432 / 96000.0));
    EXPECT_EQ(std::vector<double>(progress.begin() + 6, progress.end()), (std::vector<double>{0.96, 0.98, 1.0}));

    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].category, "MP3Export");
    EXPECT_EQ(log.lines[0].level, LogLevel::Default);
    EXPECT_TRUE(std::regex_match(log.lines[0].message,
                                 std::regex(R"(Native MP3 256 kbps; 2\.000000 s audio; \d+\.\d{6} s elapsed; complete)")))
        << log.lines[0].message;
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
}

TEST_F(MP3EncoderTest, MonoUsesModeThreeAndPassesTheOneChannelTwice) {
    MemoryReader reader(musicLike(1, 20000, 44100), 44100);
    encode(reader, 20000, 128);
    EXPECT_EQ(lame.setup(), (std::vector<std::string>{"init", "in_samplerate 44100", "num_channels 1", "brate 128",
                                                      "VBR 0", "quality 3", "mode 3", "bWriteVbrTag 0",
                                                      "disable_reservoir 1", "init_params", "flush 30240", "close"}));
    // 20000 frames make one chunk of 18432 and one of 1568.
    ASSERT_EQ(lame.encodes.size(), 2u);
    for (const auto& e : lame.encodes) EXPECT_TRUE(e.sameArrays);
}

TEST_F(MP3EncoderTest, ClampsSamplesToFullScaleInMemoryOnly) {
    Channels samples = musicLike(2, 4000);
    samples[0][10] = 2.5f;
    samples[1][3000] = -7.0f;
    MemoryReader reader(samples, 48000);
    encode(reader, 4000, 320);
    ASSERT_EQ(lame.encodes.size(), 1u);
    // The 2.5 and the -7 reach LAME as 1 and -1. Finite samples out of range are limited and the
    // run succeeds, unlike the infinity in the failure cases.
    EXPECT_EQ(lame.encodes[0].highest, 1.0f);
    EXPECT_EQ(lame.encodes[0].lowest, -1.0f);
    EXPECT_TRUE(std::filesystem::exists(destination));
}

TEST_F(MP3EncoderTest, ZeroFramesGiveTheTagAndTheFlush) {
    MemoryReader reader(musicLike(2, 100), 48000);
    encode(reader, 0, 128);
    EXPECT_TRUE(lame.encodes.empty());
    const auto tag = buildID3Tag(tags);
    // The reader holds 100 frames, but the count passed is 0, and the count decides. The file is
    // then the tag and what the flush gave.
    EXPECT_EQ(readBytes(destination).size(), tag.size() + static_cast<std::size_t>(lame.lastFlushBytes));
    EXPECT_EQ(progress, (std::vector<double>{0.96, 0.98, 1.0}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].message.find("; 0.000000 s audio;") != std::string::npos) << log.lines[0].message;
}

// Each case starts from a run that would succeed, 40000 frames at 128 kbit/s, and lets `arrange`
// spoil one thing. A bad format or bitrate has to be refused before init is called, and once there
// is a handle, a failure still has to close it.
TEST_F(MP3EncoderTest, EveryFailureLeavesNothingAndLogsTheRunAsInterrupted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void(MemoryReader&, WatchedLame&, std::int64_t& kbps, bool& cancelled)> arrange;
        std::string message;
        bool lameUsed;  // init was called and returned a handle
    } cases[] = {
        {"192 kbit/s", [](auto&, auto&, auto& kbps, auto&) { kbps = 192; }, "Unsupported MP3 audio format.", false},
        {"three channels", [](auto& r, auto&, auto&, auto&) { r.format().channelCount = 3; },
         "Unsupported MP3 audio format.", false},
        {"16-bit samples", [](auto& r, auto&, auto&, auto&) { r.format().commonFormat = CommonFormat::Int16; },
         "Unsupported MP3 audio format.", false},
        {"interleaved", [](auto& r, auto&, auto&, auto&) { r.format().interleaved = true; },
         "Unsupported MP3 audio format.", false},
        {"no encoder", [](auto&, auto& l, auto&, auto&) { l.noHandle = true; }, "Could not create native MP3 encoder.",
         false},
        {"bitrate refused", [](auto&, auto& l, auto&, auto&) { l.refused = "brate"; },
         "Could not configure native MP3 encoder.", true},
        {"parameters refused", [](auto&, auto& l, auto&, auto&) { l.refused = "init_params"; },
         "Could not configure native MP3 encoder.", true},
        {"cancelled before the first chunk", [](auto&, auto&, auto&, auto& c) { c = true; },
         "Export cancelled. Your recording is still in the library.", true},
        {"audio ends early", [](auto& r, auto&, auto&, auto&) { r.endAt(30000); },
         "Some working audio is missing. Your recording is retained.", true},
        {"not a number in the second chunk", [&](auto& r, auto&, auto&, auto&) { r = MemoryReader(withValue(20000, nan), 48000); },
         "Invalid PCM sample. Your recording is retained.", true},
        {"infinity", [&](auto& r, auto&, auto&, auto&) { r = MemoryReader(withValue(5, -inf), 48000); },
         "Invalid PCM sample. Your recording is retained.", true},
        {"encoder error", [](auto&, auto& l, auto&, auto&) { l.encodeResult = -3; }, "Native MP3 encoding failed (-3).",
         true},
        {"flush error", [](auto&, auto& l, auto&, auto&) { l.flushResult = -1; }, "Native MP3 encoding failed (-1).",
         true},
    };
    // The not-a-number at frame 20000 lies in the second chunk, 18432 to 36863, so the first chunk
    // is good. The infinity has to be reported even though clamping could have turned it into full
    // scale, so the check can't rely on clamped values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reader, library and log are new for each case, so a changed format or a refusal doesn't
        // carry over to the next.
        MemoryReader reader(musicLike(2, 40000), 48000);
        WatchedLame watched;
        std::int64_t kbps = 128;
        bool cancelled = false;
        c.arrange(reader, watched, kbps, cancelled);
        FakeLog runLog;
        EXPECT_EQ(recorderErrorOf([&] {
                      encodeMP3(reader, 40000, kbps, destination, tags, [&] { return cancelled; }, nullptr, &runLog,
                                watched);
                  }),
                  c.message);
        EXPECT_FALSE(std::filesystem::exists(destination));
        EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
        // Compared both ways: with a handle the last call must be "close", and without one it must
        // not be.
        EXPECT_EQ(!watched.calls.empty() && watched.calls.back() == "close", c.lameUsed);
        if (std::string(c.name) == "bitrate refused") {
            // The five are init, in_samplerate, num_channels, the refused brate and close.
            EXPECT_EQ(watched.calls.size(), 5u) << "stops at the refusal";
        }
        ASSERT_EQ(runLog.lines.size(), 1u);
        EXPECT_TRUE(runLog.lines[0].message.ends_with("; interrupted")) << runLog.lines[0].message;
    }
}

TEST_F(MP3EncoderTest, ASaveFailureKeepsTheTemporaryFileAndNamesIt) {
    MemoryReader reader(musicLike(2, 30000), 48000);
    // This folder is not created, so the encoding itself can finish and the failure comes from the
    // save.
    destination = out("missing folder") / "track.mp3";
    const std::string message = failureOf(reader, 30000, 128);
    const std::vector<std::string> left = temporaryEntries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], std::regex("karvona-performance-native-[0-9A-F-]{36}\\.mp3"))) << left[0];
    const auto kept = tmp / left[0];
    EXPECT_TRUE(message.starts_with("Could not save MP3: ")) << message;
    EXPECT_TRUE(message.ends_with(". Recoverable export: " + kept.string())) << message;
    // Catches a doubled full stop, which would appear if the reason already ended with one.
    EXPECT_EQ(message.find(".. "), std::string::npos) << message;
    // The kept file is the whole export.
    EXPECT_EQ(readBytes(kept).substr(0, 3), "ID3");
    // The 1.0 belongs to a finished save, so a run whose save fails stops at 0.98.
    EXPECT_EQ(progress.back(), 0.98);
    EXPECT_TRUE(log.lines.at(0).message.ends_with("; interrupted"));
}

TEST_F(MP3EncoderTest, ReplacesAnExistingDestinationOnlyWithTheFinishedFile) {
    testing::writeTextFile(destination, "older export");
    MemoryReader reader(musicLike(2, 30000), 48000);
    std::optional<std::string> seenDuringRun;
    encodeMP3(reader, 30000, 128, destination, tags, nullptr,
              [&](double v) {
                  // At 0.98 the destination must still hold the old contents, which shows that the
                  // new audio was not written straight into it.
                  if (v == 0.98) seenDuringRun = readBytes(destination);
              },
              nullptr, lame);
    EXPECT_EQ(seenDuringRun, "older export");
    EXPECT_EQ(readBytes(destination).substr(0, 3), "ID3");
    // No sibling of the destination is left over.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outDir), std::filesystem::directory_iterator()), 1);
}


// Pieces encoded on their own and joined are the file one run of the whole
// range writes, byte for byte; and it decodes to the range's length.
TEST_F(MP3EncoderTest, PiecesJoinIntoTheAudioOfOneRun) {
    auto ffmpeg = tool("/usr/bin/ffmpeg", "ffmpeg");
    if (!ffmpeg) return;
    struct Case {
        std::uint32_t channels;
        double rate;
        std::int64_t kbps;
        std::int64_t first, frames;
        int pieces;  // asked for; a short range gets fewer
    };
    // The rates differ in how frames fall on bytes. At 128 kbit/s and 48 kHz a frame is 144 *
    // 128000 / 48000 = 384 bytes exactly, while 44.1 kHz gives 417.96, so frames there are 417 or
    // 418 bytes long and a joined file has to keep the same pattern.
    const Case cases[] = {
        {2, 48000, 128, 0, 600000, 4},
        {1, 48000, 256, 7000, 400000, 3},
        {2, 44100, 128, 3000, 500000, 5},  // 44.1 kHz frames carry a padding byte now and then
        {1, 44100, 320, 0, 300000, 2},
        {2, 48000, 128, 100, 5000, 3},  // shorter than a piece
    };
    auto decode = [&](const std::filesystem::path& file) {
        const auto run = runProgram({*ffmpeg, "-nostdin", "-v", "error", "-i", file.string(), "-f", "f32le", "-"});
        EXPECT_EQ(run.status, 0) << run.output;
        return samplesOf<float>(run.output);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " Hz " +
                     std::to_string(c.kbps) + " kbit/s");
        // The audio goes on for 2000 frames past the range, so both ways of encoding must stop at
        // the count they are given and not at the end of the reader.
        MemoryReader reader(musicLike(c.channels, static_cast<std::uint32_t>(c.first + c.frames + 2000), c.rate),
                            c.rate);
        const auto grid = mp3PieceGrid(reader.processingFormat(), c.kbps);
        ASSERT_TRUE(grid);
        // Starts are counted from the beginning of the range, not of the recording; c.first is
        // handed over separately.
        std::vector<std::int64_t> starts{0};
        // Rounds an even share up to whole grains, so that the starts fall on the grid. For 5000
        // frames in 3 pieces the share is 1666, and with a grain of 5000 or more the first step
        // already reaches the end, which leaves the single start 0.
        const std::int64_t step = (c.frames / c.pieces + grid->grain - 1) / grid->grain * grid->grain;
        for (std::int64_t at = step; at < c.frames && static_cast<int>(starts.size()) < c.pieces; at += step)
            starts.push_back(at);

        // encodeMP3 is given a length but no start, so it takes the range from the reader's
        // position.
        reader.setFramePosition(c.first);
        const auto whole = out("whole.mp3"), joined = out("joined.mp3");
        encodeMP3(reader, c.frames, c.kbps, whole, tags, nullptr, nullptr, nullptr);
        {
            // Scoped so that `pieces` is destroyed before the temporary folder is checked.
            MP3Pieces pieces(*grid, c.kbps, c.rate, c.first, c.frames, starts, nullptr);
            // Out of order, as a pool may finish them.
            for (std::size_t i = pieces.count(); i-- > 0;) pieces.encode(i, reader, nullptr, nullptr);
            pieces.join(tags, nullptr, joined, nullptr);
        }
        EXPECT_EQ(readBytes(joined), readBytes(whole)) << "pieces " << starts.size();
        // The decoder's padding aside, every frame of the range is there.
        const auto samples = decode(joined).size() / c.channels;
        EXPECT_GE(samples, static_cast<std::size_t>(c.frames));
        // Encoder delay and filling up the last frame add some samples, and fewer than three
        // frames' worth are allowed.
        EXPECT_LT(samples, static_cast<std::size_t>(c.frames + 3 * kMP3FrameSamples));
        // Nothing of the pieces stays in the temporary folder.
        EXPECT_TRUE(temporaryEntries().empty());
    }
}

}  // namespace
}  // namespace karvona::export_tests
