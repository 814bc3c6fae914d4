// Files past the 4 GiB that 32-bit sizes can count: written for real, so
// they take half a minute and 4 GB of disk at a time; their own program,
// out of the sanitized run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/audio_file.h"
#include "audio/pcm_file_writer.h"
#include "audio/audio_export_format.h"
#include "audio/audio_test_support.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "export/export_pipeline.h"
#include "library/recording_library.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kChunk = 96000;
// The last second is a steady level, so that reading it back shows the data
// past 4 GiB sits where the header says.
constexpr float kMarker = 0.5f;

AudioFileSettings pcm16() {
    AudioFileSettings settings;
    settings.sampleRate = kRate;
    settings.channels = kChannels;
    settings.codec = AudioCodec::LinearPCM;
    settings.bitDepth = 16;
    settings.isFloat = false;
    settings.isBigEndian = false;
    return settings;
}

// Silence, then the marker in the final second (or less).
template <typename Write>
void writeLong(std::int64_t frames, Write write) {
    PCMBuffer silence(AudioFormat::standard(kRate, kChannels), kChunk);
    PCMBuffer marker(AudioFormat::standard(kRate, kChannels), kChunk);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        std::fill_n(silence.floatChannelData()[c], kChunk, 0.0f);
        std::fill_n(marker.floatChannelData()[c], kChunk, kMarker);
    }
    const std::int64_t markerFrom = std::max<std::int64_t>(0, frames - static_cast<std::int64_t>(kRate));
    for (std::int64_t at = 0; at < frames;) {
        std::int64_t count = std::min<std::int64_t>(kChunk, frames - at);
        PCMBuffer* buffer = &silence;
        if (at < markerFrom)
            count = std::min(count, markerFrom - at);
        else
            buffer = &marker;
        buffer->setFrameLength(static_cast<std::uint32_t>(count));
        write(*buffer);
        at += count;
    }
}

std::string magic(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char bytes[4] = {};
    in.read(bytes, 4);
    return std::string(bytes, 4);
}

// The frames ffprobe, sox and the app's reader each find in the file; the
// reader also reads its last frames.
void expectLength(const fs::path& path, std::int64_t frames) {
    SCOPED_TRACE(path.filename().string());
    auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->length(), frames);
    reader->setFramePosition(frames - 10);
    const auto tail = testing::readRest(*reader);
    ASSERT_EQ(tail[0].size(), 10u);
    for (const auto& channel : tail)
        for (float sample : channel) EXPECT_FLOAT_EQ(sample, kMarker);

    const auto probe = testing::ffprobe(path);
    EXPECT_EQ(probe["streams"][0]["duration_ts"].get<std::int64_t>(), frames);
    const std::string soxSamples = testing::runProgram({"/usr/bin/soxi", "-s", path.string()});
    EXPECT_EQ(std::stoll(soxSamples), frames);
}

TEST(LongFiles, WavIsPlainUpToItsLimitAndRF64Past) {
    testing::TempDir dir;
    const std::int64_t limit = longestPlainWavFrames(kChannels);
    // The limit sits where 4 GiB of file end: 6 h 12 min 49 s at 48 kHz stereo.
    EXPECT_GT(limit * kChannels * 2, 0xFFFFFFFFll - 1024);
    EXPECT_EQ(static_cast<int>(static_cast<double>(limit) / kRate), 6 * 3600 + 12 * 60 + 49);

    struct Case {
        const char* name;
        std::int64_t frames;
        std::optional<std::int64_t> announced;
        const char* container;
    } cases[] = {
        {"just under, its length known", limit, limit, "RIFF"},
        {"just over, its length known", limit + 1, limit + 1, "RF64"},
        {"past 4 GiB of file, its length not known", 0x100000000ll / 4, std::nullopt, "RF64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "long.wav";
        AudioFileWriter::Options options;
        options.frames = c.announced;
        auto writer = AudioFileWriter::open(path, pcm16(), options);
        writeLong(c.frames, [&](const PCMBuffer& buffer) { writer->write(buffer); });
        if (c.frames == limit) {
            // A plain file refuses to grow past its limit, and stays whole.
            PCMBuffer one(AudioFormat::standard(kRate, kChannels), 1);
            one.setFrameLength(1);
            try {
                writer->write(one);
                ADD_FAILURE() << "wrote past the limit";
            } catch (const PlatformError& error) {
                EXPECT_NE(std::string(error.what()).find("4 GB limit"), std::string::npos) << error.what();
            }
        }
        writer->close();
        EXPECT_EQ(magic(path), c.container);
        expectLength(path, c.frames);
        fs::remove(path);
    }
}

// A recording of 6.5 hours as the recorder writes it (its header kept
// current), then exported as WAV: 14 GB through the disk, minutes on a
// shared machine, so only when KARVONA_TEST_LONG_EXPORT=1 asks for it.
TEST(LongFiles, ASixAndAHalfHourRecordingReadsBackAndExportsAsWavAtItsLength) {
    if (std::getenv("KARVONA_TEST_LONG_EXPORT") == nullptr ||
        std::string(std::getenv("KARVONA_TEST_LONG_EXPORT")) != "1")
        GTEST_SKIP() << "KARVONA_TEST_LONG_EXPORT=1 runs it";
    testing::TempDir dir;
    LibraryEnvironment env;
    env.root = dir / "Recordings";
    env.staging = dir / "staging";
    auto library = std::make_shared<RecordingLibrary>(env);
    const std::string id = newUUID();
    const std::int64_t frames = static_cast<std::int64_t>(6.5 * 3600 * kRate);

    {
        auto writer = PCMFileWriter::create(library->audioURL(id), AudioExportFormat::wav(), library->stagingFolder());
        writeLong(frames, [&](const PCMBuffer& buffer) { writer->write(buffer); });
        writer->finish();
    }
    expectLength(library->audioURL(id), frames);

    const fs::path exported = dir / "export.wav";
    exportTrack(*library, id, nullptr, AudioExportFormat::wav(), false, exported, {}, {}, nullptr);
    fs::remove(library->audioURL(id));
    EXPECT_EQ(magic(exported), "RF64");
    expectLength(exported, frames);
}

}  // namespace
}  // namespace karvona
