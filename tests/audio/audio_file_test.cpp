/*
 * Writes audio files through AudioFileWriter, reads them back through AudioFileReader, and asks
 * ffprobe for an independent view of the result. The PCM tests run once per container and cover
 * clipping, seeking, reading a file still being written, and interleaved reads that share one
 * position with planar reads. The AAC tests check rate, exact duration and box layout instead of
 * samples, since that codec is lossy. The last test collects failures from opening and writing and
 * expects the same error domain and a quoted path from each.
 */
#include "audio/audio_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "audio/audio_test_support.h"
#include "common/recorder_error.h"
#include "audio/audio_export_format.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::Channels;
using ::testing::HasSubstr;

// One step of a 16-bit sample when full scale is 1.0. Stored values run from -32768 to 32767, so
// the range read back is -1.0 to 32767/32768 and never reaches 1.0.
constexpr float kLSB = 1.0f / 32768.0f;

AudioFileSettings pcmSettings(std::uint32_t channels, double rate) {
    return AudioExportFormat::wav().audioFileSettings(channels, rate);
}

// Top-level MPEG-4 boxes in file order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& path) {
    // Each box starts with a four-byte big-endian size, which counts the header itself, and a
    // four-byte name. A size of 28 therefore means skipping 20 more bytes to reach the next box.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> names;
    unsigned char header[8];
    while (in.read(reinterpret_cast<char*>(header), 8)) {
        // The first byte is widened before its shift, because shifting it by 24 as an int could
        // run into the sign bit.
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        names.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
        // MPEG-4 gives sizes 0 and 1 special meanings, and size - 8 would wrap around for them.
        // The name is already recorded, so such a box is still listed as the last one.
        if (size < 8) break;
        // Seeking beyond the end is harmless here: the next header read fails and ends the loop.
        in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
    }
    return names;
}

class AudioFileTest : public ::testing::TestWithParam<const char*> {
protected:
    // GoogleTest builds a new fixture for each test and parameter, so every run gets its own
    // folder.
    testing::TempDir dir;
};

// Samples beyond full scale clip; everything else survives to within one step.
TEST_P(AudioFileTest, PCMRoundTripsWithinOneStepAndClips) {
    const auto path = dir / (std::string("round") + GetParam());
    Channels written = testing::mixedSignal(2, 44100, 5000);
    const std::vector<float> edges{0.0f,    1.0f, -1.0f,    0.5f * kLSB, -0.75f * kLSB, 0.99999f,
                                   1.0001f, 1.5f, -1.0001f, -7.0f,       1e30f};
    // The edge values replace frames 100 to 110 of the second channel only; the first keeps its
    // plain signal.
    std::copy(edges.begin(), edges.end(), written[1].begin() + 100);
    {
        auto writer = AudioFileWriter::open(path, pcmSettings(2, 44100));
        EXPECT_EQ(writer->processingFormat(), AudioFormat::standard(44100, 2));
        testing::writeAll(*writer, written, 44100, 1000);
        writer->close();
    }
    auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->processingFormat(), AudioFormat::standard(44100, 2));
    ASSERT_EQ(reader->length(), 5000);
    Channels read = testing::readRest(*reader);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 5000; ++i) {
            const float in = written[c][i];
            // An input of exactly 1.0 keeps 1.0 as its expectation and still passes, because the
            // largest stored value lies exactly one step below it. 1.5 and 1e30 must both come
            // back as 32767 steps, and -7.0 as -1.0.
            const float expected = in > 1.0f ? 32767.0f * kLSB : in < -1.0f ? -1.0f : in;
            ASSERT_NEAR(read[c][i], expected, kLSB) << "channel " << c << " frame " << i << " wrote " << in;
        }
    // Frame 101 holds the edge value 1.0 and frame 102 holds -1.0. These two are compared exactly,
    // since the tolerance above would also accept a neighbouring step.
    EXPECT_EQ(read[1][101], 32767.0f * kLSB);
    EXPECT_EQ(read[1][102], -1.0f);

    const auto probe = testing::ffprobe(path);
    EXPECT_EQ(probe["format"]["format_name"], std::string(GetParam()) == ".caf" ? "caf" : "wav");
    EXPECT_EQ(probe["streams"][0]["codec_name"], "pcm_s16le");
}

TEST_P(AudioFileTest, SeeksToTheExactFrame) {
    const auto path = dir / (std::string("seek") + GetParam());
    Channels written = testing::mixedSignal(2, 48000, 30011);
    {
        auto writer = AudioFileWriter::open(path, pcmSettings(2, 48000));
        testing::writeAll(*writer, written, 48000, 4801);
        writer->close();
    }
    auto reader = AudioFileReader::open(path);
    // This first pass leaves the reader at the end, so the seeks below also have to move
    // backwards. Both passes decode the same stored samples, which is why they are compared
    // without a tolerance.
    Channels all = testing::readRest(*reader);
    ASSERT_EQ(all[0].size(), 30011u);
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{1}, std::int64_t{12345}, std::int64_t{30010}}) {
        reader->setFramePosition(at);
        EXPECT_EQ(reader->framePosition(), at);
        PCMBuffer buffer(reader->processingFormat(), 300);
        const std::uint32_t got = reader->read(buffer, 1000);  // clamped to the capacity
        // Starting from 30010 only one frame is left, so 1 is expected there and 300 from the
        // other positions.
        ASSERT_EQ(got, std::min<std::int64_t>(300, 30011 - at)) << at;
        EXPECT_EQ(reader->framePosition(), at + got);
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < got; ++i)
                ASSERT_EQ(buffer.floatChannelData()[c][i], all[c][at + i]) << "from " << at;
    }
    // The length itself is a valid position, where a read yields no frames and empties the buffer.
    // One frame further, or any negative position, is refused.
    reader->setFramePosition(30011);
    PCMBuffer buffer(reader->processingFormat(), 10);
    EXPECT_EQ(reader->read(buffer, 10), 0u);
    EXPECT_EQ(buffer.frameLength(), 0u);
    EXPECT_THROW(reader->setFramePosition(30012), PlatformError);
    EXPECT_THROW(reader->setFramePosition(-1), PlatformError);
}

// A reader opened while the writer still runs sees every frame written so far.
TEST_P(AudioFileTest, KeepHeaderCurrentMakesAnUnclosedFileReadable) {
    const auto path = dir / (std::string("live") + GetParam());
    Channels written = testing::mixedSignal(2, 48000, 4800);
    // The writer stays open until the test ends. Closing it earlier would complete the file and
    // defeat the check.
    auto writer =
        AudioFileWriter::open(path, pcmSettings(2, 48000), {.keepHeaderCurrent = true, .metadata = {}, .frames = {}});
    testing::writeAll(*writer, written, 48000, 480);
    auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->length(), 4800);
    EXPECT_EQ(testing::readRest(*reader)[1].size(), 4800u);
}

// The interleaved read delivers the same samples as read(), frame after frame,
// from exactly the same position.
TEST_P(AudioFileTest, ReadsInterleavedFramesFromThePosition) {
    const auto path = dir / (std::string("interleaved") + GetParam());
    Channels written = testing::mixedSignal(3, 44100, 12345);
    {
        auto writer = AudioFileWriter::open(path, pcmSettings(3, 44100));
        testing::writeAll(*writer, written, 44100, 1000);
        writer->close();
    }
    auto reader = AudioFileReader::open(path);
    const Channels all = testing::readRest(*reader);
    ASSERT_EQ(all[2].size(), 12345u);

    struct Case {
        std::int64_t from;
        std::uint32_t asked, expected;
    };
    // From 12000 only 12345 - 12000 = 345 of the 4096 frames exist. The last two rows cover a read
    // at the very end and a request for nothing, neither of which may move the position.
    for (const Case& c : {Case{0, 12345, 12345}, Case{1, 500, 500}, Case{12000, 4096, 345}, Case{12344, 1, 1},
                          Case{12345, 10, 0}, Case{7, 0, 0}}) {
        reader->setFramePosition(c.from);
        // One spare frame of three floats follows the requested ones. The filler -2.0 lies outside
        // the range of stored samples, so an overrun cannot pass for the filler.
        std::vector<float> samples(std::size_t{c.asked} * 3 + 3, -2.0f);
        ASSERT_EQ(reader->readInterleaved(samples.data(), c.asked), c.expected) << c.from;
        EXPECT_EQ(reader->framePosition(), c.from + c.expected);
        for (std::uint32_t i = 0; i < c.expected; ++i)
            for (std::uint32_t ch = 0; ch < 3; ++ch)
                ASSERT_EQ(samples[i * 3 + ch], all[ch][c.from + i]) << "from " << c.from << " frame " << i;
        EXPECT_EQ(samples[std::size_t{c.asked} * 3], -2.0f) << "wrote past the frames asked for from " << c.from;
    }

    // Mixed with read(), each call continues where the other stopped.
    reader->setFramePosition(100);
    // Ten frames of three channels. The three reads below start at frames 100, 110 and 120 and
    // leave the position at 130.
    std::vector<float> samples(30);
    ASSERT_EQ(reader->readInterleaved(samples.data(), 10), 10u);
    PCMBuffer buffer(reader->processingFormat(), 10);
    ASSERT_EQ(reader->read(buffer, 10), 10u);
    EXPECT_EQ(buffer.floatChannelData()[1][0], all[1][110]);
    ASSERT_EQ(reader->readInterleaved(samples.data(), 10), 10u);
    EXPECT_EQ(samples[0], all[0][120]);
    EXPECT_EQ(reader->framePosition(), 130);
}

// Skipping the dot gives the names caf and wav, because GoogleTest does not allow a dot in a test
// name.
INSTANTIATE_TEST_SUITE_P(Containers, AudioFileTest, ::testing::Values(".caf", ".wav"),
                         [](const auto& row) { return std::string(row.param + 1); });

struct AACCase {
    std::int64_t bitrate;
    double sampleRate;
    double lowest, highest;  // accepted average bit rate, relative to the nominal one
};

class AACFileTest : public ::testing::TestWithParam<AACCase> {};

TEST_P(AACFileTest, IsConstantBitRateAACLCWithTheExactDuration) {
    const AACCase& row = GetParam();
    testing::TempDir dir;
    const auto path = dir / "track.m4a";
    // At 44100 Hz this is 264723 frames, or 258 full AAC frames of 1024 and a remainder. The
    // encoder has to pad the last one, and the file must still state the unpadded length.
    const auto frames = static_cast<std::uint32_t>(6 * row.sampleRate) + 123;  // not a whole AAC frame
    Channels written = testing::mixedSignal(2, row.sampleRate, frames);
    auto writer = AudioFileWriter::open(path, AudioExportFormat::aac(row.bitrate).audioFileSettings(2, row.sampleRate));
    EXPECT_EQ(writer->processingFormat(), AudioFormat::standard(row.sampleRate, 2));
    testing::writeAll(*writer, written, row.sampleRate, 441);
    writer->close();

    const auto probe = testing::ffprobe(path);
    const auto& stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(stream["profile"], "LC");
    EXPECT_EQ(stream["channels"], 2);
    EXPECT_EQ(stream["sample_rate"], std::to_string(static_cast<int>(row.sampleRate)));
    EXPECT_EQ(stream["duration_ts"], frames);
    EXPECT_EQ(stream["time_base"], "1/" + std::to_string(static_cast<int>(row.sampleRate)));
    // ffprobe prints seconds with six decimals, so the expectation is rounded likewise: 264723 /
    // 44100 becomes 6.002789.
    EXPECT_DOUBLE_EQ(std::stod(probe["format"]["duration"].get<std::string>()),
                     std::round(frames / row.sampleRate * 1e6) / 1e6);
    EXPECT_EQ(probe["format"]["tags"]["major_brand"], "M4A ");
    const double rate = std::stod(stream["bit_rate"].get<std::string>()) / static_cast<double>(row.bitrate);
    // The measured average is divided by the nominal rate. For 256000 the accepted range is 238080
    // to 261120 bits per second.
    EXPECT_GE(rate, row.lowest);
    EXPECT_LE(rate, row.highest);
    // With moov ahead of mdat a player knows the layout before the audio data arrives.
    EXPECT_THAT(topLevelBoxes(path), ::testing::ElementsAre("ftyp", "moov", "free", "mdat"));
    // The packets waited in unnamed files, which leave nothing behind.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    EXPECT_THAT(left, ::testing::ElementsAre("track.m4a"));
}

INSTANTIATE_TEST_SUITE_P(Bitrates, AACFileTest,
                         ::testing::Values(AACCase{128000, 44100, 0.98, 1.02}, AACCase{192000, 48000, 0.98, 1.02},
                                           AACCase{256000, 48000, 0.93, 1.02}),
                         [](const auto& row) { return std::to_string(row.param.bitrate / 1000); });

TEST(AudioFileErrorTest, FailuresAreAudioFileErrorsNamingTheFile) {
    testing::TempDir dir;
    const auto missing = dir / "no-such-folder" / "a.caf";
    const auto notAudio = dir / "notes.wav";
    testing::writeTextFile(notAudio, "not audio at all");
    const auto oddRate = dir / "odd.m4a";

    struct Case {
        std::filesystem::path path;
        std::function<void()> run;
    };
    // The rows fail at different stages: a missing folder, content that is not audio, a sample
    // rate AAC does not define, settings that do not suit the extension, and finally a mono buffer
    // given to a stereo writer that opened normally.
    const std::vector<Case> cases{
        {missing, [&] { AudioFileWriter::open(missing, pcmSettings(2, 48000)); }},
        {missing, [&] { AudioFileReader::open(missing); }},
        {notAudio, [&] { AudioFileReader::open(notAudio); }},
        {oddRate, [&] { AudioFileWriter::open(oddRate, AudioExportFormat::aac(128000).audioFileSettings(2, 12345)); }},
        {dir / "x.mp3", [&] { AudioFileWriter::open(dir / "x.mp3", pcmSettings(2, 48000)); }},
        {dir / "x.caf",
         [&] { AudioFileWriter::open(dir / "x.caf", AudioExportFormat::aac(128000).audioFileSettings(2, 48000)); }},
        {dir / "y.wav",
         [&] {
             auto writer = AudioFileWriter::open(dir / "y.wav", pcmSettings(2, 48000));
             PCMBuffer mono(AudioFormat::standard(48000, 1), 10);
             mono.setFrameLength(10);
             writer->write(mono);
         }},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), kAudioFileErrorDomain);
            // The path must appear between curly quotation marks, so a message that merely
            // contains it does not pass.
            EXPECT_THAT(error.what(), HasSubstr("\u201C" + c.path.string() + "\u201D")) << error.what();
        }
    }
    // A refused open must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(oddRate));
}

}  // namespace
}  // namespace karvona
