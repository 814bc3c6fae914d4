/*
 * Checks how makeSignature picks the stretch of a recording to identify, what it refuses, and how
 * it mixes channels. The fixture writes a 20 s melody as a stereo file and keeps the mono samples,
 * from which the tests compute the expected landmarks without going through a file. A stretch is
 * clipped to the recording, cut to 12 s and must last at least 3 s.
 */
#include <gtest/gtest.h>

#include "common/recorder_error.h"
#include "identify/signature.h"
#include "identify_test_support.h"
#include "support/temp_dir.h"

namespace karvona::identify_tests {
namespace {

constexpr int kRate = 16000;
constexpr const char* kInvalid = "Invalid identification range.";
constexpr const char* kTooShort = "Choose at least three seconds of audio to identify.";

// Reference for makeSignature: the same seconds taken straight from memory, with no file, range or
// channel mixing involved. The stretch must lie within the samples, as the pointer arithmetic
// checks nothing.
Signature expectedStretch(const std::vector<float>& mono, double start, double length) {
    SignatureGenerator generator(kRate);
    generator.append(mono.data() + static_cast<std::size_t>(start * kRate), static_cast<std::size_t>(length * kRate));
    return generator.signature();
}

// Gives the message of the refusal, or an empty string if a signature was made; none of the
// expected messages is empty, so an unexpected success fails the comparison.
std::string failure(const std::filesystem::path& file, const std::optional<Json>& range) {
    try {
        makeSignature(file, range);
    } catch (const RecorderError& error) {
        return error.what();
    }
    return "";
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        mono = melody(kRate, 20, 3);
        // The same signal in both channels mixes down to itself.
        std::vector<float> stereo;
        for (float v : mono) stereo.insert(stereo.end(), {v, v});
        writeWav(recording, stereo, kRate, 2, {}, true);
    }

    testing::TempDir dir;
    std::filesystem::path recording = dir / "recording.wav";
    std::vector<float> mono;
};

TEST_F(SignatureTest, TheUsableStretchOfTheRange) {
    struct Case {
        const char* name;
        std::optional<Json> range;
        // The stretch left after clipping and cutting. For 5 to 60 s the end moves to 20 s, which
        // leaves 15 s, and the limit reduces that to 12 s.
        double start, length;
    } cases[] = {
        {"no range: the first 12 s", std::nullopt, 0, 12},
        {"range 10 to 13 s", Json{{"start", 10}, {"end", 13}}, 10, 3},
        {"range 5 to 60 s clipped to the recording, then cut", Json{{"start", 5}, {"end", 60}}, 5, 12},
        {"only an end", Json{{"end", 7.5}}, 0, 7.5},
        {"a string start counts as missing", Json{{"start", "4"}, {"end", 9}}, 0, 9},
        {"members that are not numbers", Json{{"start", nullptr}, {"end", true}}, 0, 12},
        {"a track that is not an object", Json::array({3, 9}), 0, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Signature signature = makeSignature(recording, c.range);
        EXPECT_DOUBLE_EQ(signature.duration, c.length);
        EXPECT_EQ(signature.landmarks, expectedStretch(mono, c.start, c.length).landmarks);
        // Two empty lists would also be equal, so this makes sure that the comparison above had
        // something to compare.
        EXPECT_FALSE(signature.landmarks.empty());
    }
}

// The two messages depend on what is left after clipping: 18 to 25 s leaves 2 s and is too short,
// while a start at 20 s leaves nothing and makes the range itself invalid.
TEST_F(SignatureTest, RangesThatAreRefused) {
    struct Case {
        const char* name;
        Json range;
        const char* message;
    } cases[] = {
        {"10 to 12.5 s is 2.5 s", {{"start", 10}, {"end", 12.5}}, kTooShort},
        {"18 to 25 s leaves 2 s of a 20 s recording", {{"start", 18}, {"end", 25}}, kTooShort},
        {"just under 3 s", {{"start", 1}, {"end", 3.999}}, kTooShort},
        {"negative start", {{"start", -1}, {"end", 8}}, kInvalid},
        {"start equal to end", {{"start", 6}, {"end", 6}}, kInvalid},
        {"start after end", {{"start", 9}, {"end", 6}}, kInvalid},
        {"start at the end of the recording", {{"start", 20}, {"end", 30}}, kInvalid},
        {"start past the end", {{"start", 21}}, kInvalid},
        {"end before a missing start", {{"end", -2}}, kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(recording, c.range), c.message) << c.name;
    EXPECT_DOUBLE_EQ(makeSignature(recording, Json{{"start", 1}, {"end", 4}}).duration, 3) << "exactly 3 s is enough";
}

TEST_F(SignatureTest, ShortRecordingsAndUnreadableFiles) {
    const auto shortFile = dir / "short.wav";
    // With no range given, the length of the recording alone leads to the refusal: 32000 samples
    // are 2 s.
    writeWav(shortFile, std::vector<float>(kRate * 2, 0.1f), kRate);
    EXPECT_EQ(failure(shortFile, std::nullopt), kTooShort);

    const auto wholeFile = dir / "whole.wav";
    writeWav(wholeFile, std::vector<float>(mono.begin(), mono.begin() + kRate * 5), kRate);
    EXPECT_DOUBLE_EQ(makeSignature(wholeFile, std::nullopt).duration, 5) << "between 3 and 12 s: all of it";

    const auto notAudio = dir / "notes.wav";
    testing::writeTextFile(notAudio, "not audio");
    // A file that cannot be read is reported by another exception type than a bad range, so
    // callers can tell the two apart.
    EXPECT_THROW(makeSignature(notAudio, std::nullopt), PlatformError);
    EXPECT_THROW(makeSignature(dir / "missing.caf", std::nullopt), PlatformError);
}

TEST_F(SignatureTest, OppositeChannelsMixDownToSilence) {
    std::vector<float> stereo;
    // The channels average to (0.5 - 0.5) / 2 = 0. The duration still counts the full 6 s, and
    // silence gives a signature without landmarks, not an error.
    for (int i = 0; i < kRate * 6; ++i) stereo.insert(stereo.end(), {0.5f, -0.5f});
    const auto file = dir / "opposite.wav";
    writeWav(file, stereo, kRate, 2, {}, true);
    const Signature signature = makeSignature(file, std::nullopt);
    EXPECT_DOUBLE_EQ(signature.duration, 6);
    EXPECT_TRUE(signature.landmarks.empty());
}

}  // namespace
}  // namespace karvona::identify_tests
