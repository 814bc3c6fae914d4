/*
 * Checks that decoding a music file from a given time yields the same audio as the matching
 * stretch of a full decode. Each format is written to a temporary folder, decoded once from 0 as
 * the reference, then again from later times. The start time the decoder reports, not the time
 * asked for, decides where the two are lined up.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <vector>

#include "identify/audio_decoder.h"
#include "identify_test_support.h"
#include "support/temp_dir.h"

namespace karvona::identify_tests {
namespace {

namespace fs = std::filesystem;
constexpr int kRate = 44100;

// Returns void because ASSERT_TRUE leaves the function with a plain return; a failure there ends
// this helper, not the test that called it.
void writeFile(const fs::path& path, const std::vector<float>& samples, int format) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

struct Decoded {
    // The -1 can't pass for a real start: if the first callback never runs, the check that a whole
    // decode starts at 0 fails.
    double rate = 0, first = -1;
    std::vector<float> samples;
};

Decoded decodeFrom(const fs::path& path, double from) {
    Decoded decoded;
    decodeMusicFileFrom(
        path, from,
        [&](double rate, double first) {
            decoded.rate = rate;
            decoded.first = first;
        },
        [&](const float* samples, std::size_t count) {
            decoded.samples.insert(decoded.samples.end(), samples, samples + count);
            return true;
        });
    return decoded;
}

TEST(AudioDecoderTest, DecodesFromATimeOnAndSaysWhereItsFirstSampleIs) {
    testing::TempDir dir;
    const std::vector<float> music = melody(kRate, 12, 4);
    struct Row {
        const char* name;
        int format;
        // How far the samples may be from the whole file's at the time the
        // decoder names: none for PCM, a lossy codec's own error else.
        double tolerance;
    };
    for (const Row& row :
         {Row{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4}, Row{"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1e-4},
          Row{"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05}}) {
        SCOPED_TRACE(row.name);
        writeFile(dir / row.name, music, row.format);
        const Decoded whole = decodeFrom(dir / row.name, 0);
        ASSERT_EQ(whole.first, 0);
        for (double from : {2.5, 7.31}) {
            SCOPED_TRACE(from);
            const Decoded part = decodeFrom(dir / row.name, from);
            ASSERT_EQ(part.rate, kRate);
            // At or just after the time asked for, to the sample where the
            // container allows.
            EXPECT_GE(part.first, from - 1e-9);
            EXPECT_LT(part.first, from + 0.03);
            // Rounded, not truncated: 2.5 s is sample 110250, and a product a hair below that
            // would otherwise shift the comparison by one sample.
            const auto at = static_cast<std::size_t>(std::lround(part.first * kRate));
            ASSERT_GT(part.samples.size(), kRate);
            ASSERT_LE(at + part.samples.size(), whole.samples.size() + 2048);
            double error = 0, power = 0;
            // Compares one second of audio, leaving out the first 4096 samples (about 93 ms) after
            // the start.
            for (std::size_t i = 0; i < static_cast<std::size_t>(kRate); ++i) {
                const double d = part.samples[i + 4096] - whole.samples[at + i + 4096];
                error += d * d;
                power += double{whole.samples[at + i + 4096]} * whole.samples[at + i + 4096];
            }
            // Error energy relative to signal energy, so loudness doesn't matter: 1e-4 allows an
            // RMS error of 1% of the signal's, 0.05 about 22%.
            EXPECT_LT(error / power, row.tolerance);
        }
        // Past the end: nothing, and no error.
        EXPECT_TRUE(decodeFrom(dir / row.name, 30).samples.empty());
    }
}

}  // namespace
}  // namespace karvona::identify_tests
