/*
 * Checks the fingerprint from the bottom up: the packing of a landmark hash, the spectral peaks,
 * the pairing of peaks into landmarks, and the input the generator accepts. Each generator test
 * feeds synthetic audio through append() and then takes signature(); those that look at peaks() do
 * so after that call. Where the exact outcome can't be known, as with noise, the tests check
 * limits that must hold for each block and each anchor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "identify/fingerprint.h"
#include "identify_test_support.h"

namespace karvona::identify_tests {
namespace {

TEST(LandmarkHashTest, PacksItsThreeFieldsIntoTwentyTwoBits) {
    // The anchor bin starts at bit 13, the bin difference takes seven bits from bit 6, and the
    // frame difference takes the lowest six. Negative differences are in two's complement: -63 is
    // stored as 128 - 63 = 65. The last row fills every field: 511 * 8192 + 127 * 64 + 63 =
    // 4,194,303, or 22 set bits.
    struct Case {
        unsigned anchorBin;
        int deltaBin;
        unsigned deltaFrames;
        std::uint32_t hash;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 0, 1, 1},
        {0, 0, 63, 63},
        {0, 1, 0, 1u << 6},
        {0, -1, 0, 0x7Fu << 6},
        {0, 63, 0, 63u << 6},
        {0, -63, 0, 65u << 6},
        {0, -64, 0, 64u << 6},
        {1, 0, 0, 1u << 13},
        {511, 0, 0, 511u << 13},
        {511, -1, 63, (1u << 22) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.anchorBin << " " << c.deltaBin << " " << c.deltaFrames);
        EXPECT_EQ(packLandmarkHash(c.anchorBin, c.deltaBin, c.deltaFrames), c.hash);
        EXPECT_EQ(unpackLandmarkHash(c.hash), (LandmarkHashParts{c.anchorBin, c.deltaBin, c.deltaFrames}));
    }
    // Out-of-range fields never spill into their neighbours.
    EXPECT_EQ(packLandmarkHash(512, 0, 0), 0u);
    // 64 has the same seven bits as -64, so it reads back as another difference but leaves the
    // anchor bin alone.
    EXPECT_EQ(packLandmarkHash(0, 64, 0), 64u << 6);
    EXPECT_EQ(packLandmarkHash(0, 0, 64), 0u);
    EXPECT_LT(packLandmarkHash(~0u, -1, ~0u), 1u << kHashBits);
}

// Beeps of two tones at the centres of known bins, 0.2 s on and 0.2 s off,
// plus a hum below the lowest peak bin.
std::vector<float> beeps(double rate, double seconds, std::vector<int> bins, int humBin) {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = i / rate;
        // Bin b is centred on b * kFingerprintRate / kSpectrumSize Hz, whatever rate the audio
        // has. The hum never pauses and is louder than each tone, so it would show up among the
        // peaks if low bins were let in.
        double v = 0.3 * std::sin(2 * M_PI * humBin * kFingerprintRate / kSpectrumSize * t);
        if (std::fmod(t, 0.4) < 0.2)
            for (int bin : bins) v += 0.2 * std::sin(2 * M_PI * bin * kFingerprintRate / kSpectrumSize * t);
        out[i] = static_cast<float>(v);
    }
    return out;
}

TEST(SignatureGeneratorTest, PeaksSitOnTheTonesBinsAtAnySourceRate) {
    for (double rate : {11025.0, 44100.0, 48000.0, 8000.0}) {
        SCOPED_TRACE(rate);
        // Audio at 8000 Hz holds nothing above 4000 Hz, so the highest tone is left out at that
        // rate.
        const std::vector<int> bins = rate == 8000 ? std::vector<int>{40, 300} : std::vector<int>{40, 300, 450};
        const auto audio = beeps(rate, 4, bins, 3);
        SignatureGenerator generator(rate);
        generator.append(audio.data(), audio.size());
        generator.signature();
        std::map<int, int> found;
        for (const SpectralPeak& peak : generator.peaks()) {
            bool near = false;
            for (int bin : bins) near = near || std::abs(peak.bin - bin) <= 1;
            EXPECT_TRUE(near) << "peak at bin " << peak.bin << ", frame " << peak.frame;
            ++found[peak.bin];
        }
        // A peak one bin off is tolerated above, but each tone must also have a peak on its exact
        // bin. A bin without peaks reads as 0, because the map creates the missing entry.
        for (int bin : bins) EXPECT_GT(found[bin], 0) << "no peak at bin " << bin;
        EXPECT_FALSE(generator.signature().landmarks.empty());
    }
}

TEST(SignatureGeneratorTest, PeaksAreCappedPerSecondAndPairedWithinTheZone) {
    // Dense noise has local maxima everywhere: the cap decides.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 0.3f);
    std::vector<float> audio(11025 * 10);
    for (float& v : audio) v = noise(rng);
    for (const auto settings : {kReferenceDensity, kQueryDensity}) {
        SCOPED_TRACE(settings.peaksPerBlock);
        SignatureGenerator generator(11025, settings);
        generator.append(audio.data(), audio.size());
        const Signature& signature = generator.signature();
        std::map<std::uint32_t, int> perBlock;
        for (const auto& peak : generator.peaks()) ++perBlock[peak.frame / kPeakBlockFrames];
        EXPECT_GE(perBlock.size(), 9u);
        for (const auto& [block, count] : perBlock) {
            EXPECT_LE(count, settings.peaksPerBlock) << "block " << block;
            // The lower limit applies to blocks 0 to 8 only, as the audio may end partway through
            // a later one. A full block may fall two short of the cap.
            if (block < 9) {
                EXPECT_GE(count, settings.peaksPerBlock - 2) << "block " << block;
            }
        }
        std::map<std::uint32_t, int> perAnchor;
        for (const auto& landmark : signature.landmarks) {
            const auto parts = unpackLandmarkHash(landmark.hash);
            // A difference of at least one frame means that an anchor is never paired with a peak
            // of its own frame.
            EXPECT_GE(parts.deltaFrames, 1u);
            EXPECT_LE(std::abs(parts.deltaBin), kMaxPairBins);
            EXPECT_GE(parts.anchorBin, static_cast<unsigned>(kLowestPeakBin));
            // Frame and bin together make one key, so anchors that sound in the same frame are
            // counted apart and the fan-out limit applies to each.
            ++perAnchor[landmark.frame * kSpectrumBins + parts.anchorBin];
        }
        ASSERT_FALSE(perAnchor.empty());
        for (const auto& [anchor, count] : perAnchor) EXPECT_LE(count, settings.fanOut);
    }
}

TEST(SignatureGeneratorTest, TheSameAudioGivesTheSameSignatureHoweverItIsSplit) {
    const auto audio = melody(44100, 9, 11);
    SignatureGenerator whole(44100);
    whole.append(audio.data(), audio.size());
    const Signature expected = whole.signature();
    // Without a fair number of landmarks, the comparisons below could succeed on nearly empty
    // signatures.
    ASSERT_GT(expected.landmarks.size(), 200u);

    std::mt19937 rng(2);
    // Zero stands for random chunk sizes from 0 to 20,000 samples, so empty appends can occur as
    // well.
    for (int chunking : {1, 7, 256, 8192, 0}) {
        SCOPED_TRACE(chunking);
        SignatureGenerator split(44100);
        for (std::size_t at = 0; at < audio.size();) {
            const std::size_t n = chunking ? chunking : std::uniform_int_distribution<std::size_t>(0, 20000)(rng);
            const std::size_t count = std::min(n, audio.size() - at);
            split.append(audio.data() + at, count);
            at += count;
        }
        EXPECT_EQ(split.signature().landmarks, expected.landmarks);
        EXPECT_EQ(split.peaks(), whole.peaks());
        EXPECT_DOUBLE_EQ(split.signature().duration, 9);
    }
}

TEST(SignatureGeneratorTest, SilenceAndNearSilenceMakeNoLandmarks) {
    std::mt19937 rng(1);
    // Up to one step of 16-bit audio either way, about the level of dither on a silent recording.
    std::uniform_real_distribution<float> dither(-1.0f / 32768, 1.0f / 32768);
    std::vector<float> silence(48000 * 12, 0.0f), quiet(48000 * 12);
    for (float& v : quiet) v = dither(rng);
    for (const auto* audio : {&silence, &quiet}) {
        SignatureGenerator generator(48000);
        generator.append(audio->data(), audio->size());
        EXPECT_TRUE(generator.signature().landmarks.empty());
        // Silence still counts towards the duration, even though it yields no landmarks.
        EXPECT_DOUBLE_EQ(generator.signature().duration, 12);
    }
}

TEST(SignatureGeneratorTest, TakesOnlyMonoFloatBuffersAtItsRate) {
    std::vector<float> left(1024, 0.1f), right(1024, 0.1f);
    SignatureGenerator generator(48000);
    // The accepted case comes first; each buffer after it departs from this one in channels, rate
    // or sample format.
    generator.append(PCMBuffer::wrapping(AudioFormat::standard(48000, 1), {left.data()}, 1024));
    EXPECT_THROW(
        generator.append(PCMBuffer::wrapping(AudioFormat::standard(48000, 2), {left.data(), right.data()}, 1024)),
        PlatformError);
    EXPECT_THROW(generator.append(PCMBuffer::wrapping(AudioFormat::standard(44100, 1), {left.data()}, 1024)),
                 PlatformError);
    EXPECT_THROW(generator.append(PCMBuffer(AudioFormat{48000, 1, CommonFormat::Int16, true}, 1024)), PlatformError);
    EXPECT_THROW(SignatureGenerator(0), PlatformError);
    // NaN compares false with every number, so a check for a rate of zero or less would let it
    // through.
    EXPECT_THROW(SignatureGenerator(std::nan("")), PlatformError);
}

}  // namespace
}  // namespace karvona::identify_tests
