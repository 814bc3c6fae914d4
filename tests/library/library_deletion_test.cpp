/*
 * Exercises two jobs of the library in a temporary folder: moving a recording to the trash and
 * creating the sample recording. The deletion tests place small files, delete by identifier and
 * compare folder listings, with a scripted trash that counts its calls and can refuse one. The
 * sample tests create the recording in SetUp, then check its document, its WAV header and its
 * samples, which are read with libsndfile and compared with the separately computed
 * expectedSample.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/library_fixture.h"
#include "library/trash_inspection.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::kIdA;
using testing::kIdB;
using testing::kIdLower;
using testing::LibraryTest;
using testing::recorderErrorOf;

std::string name(const std::string& id, const char* extension) { return id + extension; }

// ---- Deleting -------------------------------------------------------------

using DeleteTest = LibraryTest;

TEST_F(DeleteTest, MovesTheDocumentAndTheResolvedAudioToTheTrash) {
    // Each file holds its own extension as text, so that the check in the trash can tell that the
    // contents were not mixed up.
    for (const char* n : {".json", ".caf", ".wav"}) put(name(kIdA, n), n);
    put(name(kIdB, ".json"));
    put(name(kIdB, ".caf"));

    library->deleteRecording(kIdA);

    // With both audio files present the .caf is the one in use, so the .wav stays behind. The
    // other recording must not be touched.
    EXPECT_EQ(entries(library->root()),
              (std::vector<std::string>{name(kIdA, ".wav"), name(kIdB, ".caf"), name(kIdB, ".json")}));
    EXPECT_EQ(entries(trashDir / "files"), (std::vector<std::string>{name(kIdA, ".caf"), name(kIdA, ".json")}));
    for (const char* n : {".json", ".caf"}) {
        EXPECT_EQ(testing::trashedFrom(trashDir, name(kIdA, n)), file(name(kIdA, n)));
        EXPECT_EQ(readWholeFile(trashDir / "files" / name(kIdA, n)), n);
    }

    // With the .caf gone, the .wav is the working audio now.
    library->deleteRecording(kIdA);
    EXPECT_EQ(entries(trashDir / "files"),
              (std::vector<std::string>{name(kIdA, ".caf"), name(kIdA, ".json"), name(kIdA, ".wav")}));
}

TEST_F(DeleteTest, MissingFilesAreNotAnErrorAndBadIdentifiersTouchNothing) {
    put(name(kIdB, ".json"));
    // This recording has audio but no document; the missing half must not keep the other from
    // being moved.
    put(name(kIdLower, ".wav"));

    library->deleteRecording(kIdA);
    // The trash is not even called for files that do not exist.
    EXPECT_EQ(trash->calls, 0);
    EXPECT_EQ(recorderErrorOf([&] { library->deleteRecording("abc"); }), "Invalid recording.");
    EXPECT_EQ(recorderErrorOf([&] { library->deleteRecording(""); }), "Invalid recording.");
    EXPECT_EQ(trash->calls, 0);

    // A lower-case identifier is used as given.
    library->deleteRecording(kIdLower);
    EXPECT_EQ(entries(trashDir / "files"), std::vector<std::string>{name(kIdLower, ".wav")});
    EXPECT_EQ(entries(library->root()), std::vector<std::string>{name(kIdB, ".json")});
}

TEST_F(DeleteTest, TheFirstFailingMoveEndsTheDeletion) {
    put(name(kIdA, ".json"));
    put(name(kIdA, ".caf"));

    trash->failing = {2};  // the document goes, the audio does not
    EXPECT_THROW(library->deleteRecording(kIdA), PlatformError);
    // Nothing is put back after a failure: the document stays in the trash and the audio in the
    // library. The test thereby also pins the order, document first.
    EXPECT_EQ(entries(trashDir / "files"), std::vector<std::string>{name(kIdA, ".json")});
    EXPECT_EQ(entries(library->root()), std::vector<std::string>{name(kIdA, ".caf")});
}

// ---- The sample recording -----------------------------------------------

// The tones as tabled: start, frequency, amplitude; the second dips to 0.009
// for 7.0 < t < 7.4. Written out independently of the library's code.
double expectedSample(double t, int channel) {
    struct Segment {
        double s0, hz, amplitude;
    };
    const Segment table[] = {{1, 330, 0.21}, {6, 440, 0.16}, {12, 554.37, 0.18}};
    for (const auto& seg : table) {
        // The end is exclusive: a tone starting at 1 is already silent at exactly 4.
        if (t < seg.s0 || t >= seg.s0 + 3) continue;
        double d = t - seg.s0;
        // The ramp rises over the first 20 ms and falls over the last. At d = 0.01 and at d = 2.99
        // it is 0.5, and in between it is held at 1.
        double ramp = std::min({1.0, d / 0.02, (3 - d) / 0.02});
        // Both bounds are strict, so the frames at exactly 7.0 and 7.4 keep the full 0.16. This
        // shows in the right channel, whose phase is not zero there.
        double amplitude = (seg.s0 == 6 && t > 7.0 && t < 7.4) ? 0.009 : seg.amplitude;
        // The phase runs from the start of the file, not of the tone. For the third tone that
        // matters: 12 s at 554.37 Hz is 6652.44 cycles, not a whole number.
        return std::sin(t * 2 * M_PI * seg.hz + (channel ? 0.1 : 0)) * amplitude * std::max(ramp, 0.0);
    }
    return 0;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    // The pointer closes the pipe on return, and pclose waits for the command to end. If popen
    // fails the result is empty, just as for a command that prints nothing.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class SampleTest : public LibraryTest {
protected:
    static constexpr double kRate = 48000;

    void SetUp() override {
        document = library->addSampleRecording();
        path = file(document.at("id").get<std::string>() + ".wav");
    }

    // Both channels, read with libsndfile rather than the library's own reader.
    void readSamples() {
        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        // A failing ASSERT returns from this helper only, not from the test. If the file cannot be
        // opened, samples stays empty and the caller's check of its size ends the test.
        ASSERT_NE(sf, nullptr);
        ASSERT_EQ(info.channels, 2);
        samples.resize(static_cast<std::size_t>(info.frames) * 2);
        ASSERT_EQ(sf_readf_float(sf, samples.data(), info.frames), info.frames);
        sf_close(sf);
    }
    float at(double t, int channel) const {
        // Rounding to the nearest frame matters because seconds times the rate can land a hair
        // below a whole number, where truncation would take the frame before. The channels
        // alternate, left first.
        return samples[static_cast<std::size_t>(std::llround(t * kRate)) * 2 + channel];
    }
    // Largest magnitude of the left channel over [from, to).
    float peak(double from, double to) const {
        float p = 0;
        for (auto i = std::llround(from * kRate); i < std::llround(to * kRate); ++i)
            p = std::max(p, std::fabs(samples[static_cast<std::size_t>(i) * 2]));
        return p;
    }

    Json document;
    fs::path path;
    std::vector<float> samples;
};

TEST_F(SampleTest, DocumentIsTheSavedDocumentOfThreeLittleSounds) {
    const std::string id = document["id"];
    EXPECT_TRUE(isValidUUID(id));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(std::count_if(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; }), 0);
    EXPECT_EQ(document["title"], "Three little sounds");
    EXPECT_EQ(document["state"], "saved");
    EXPECT_EQ(document["sampleRate"], 48000);
    EXPECT_EQ(document["channels"], 2);
    EXPECT_EQ(document["frames"], 18 * 48000);
    EXPECT_EQ(document["duration"], 18);
    EXPECT_EQ(document["originalMime"], "audio/wav");
    EXPECT_EQ(document["note"], "Saved");
    // The clock gives seconds and the document stores milliseconds: 1700000000 becomes
    // 1700000000000.
    EXPECT_EQ(document["created"], clock * 1000);
    // The ten members checked above and the envelope make eleven, so a member added to the
    // sample's document fails here until it is covered.
    EXPECT_EQ(document.size(), 11u);
    EXPECT_EQ(library->readMetadata(id), document);
    EXPECT_EQ(entries(library->root()), (std::vector<std::string>{id + ".json", id + ".wav"}));

    // One level per 20 ms: silence, the first tone's RMS, the dip.
    const auto& envelope = document["envelope"];
    ASSERT_EQ(envelope.size(), 900u);
    EXPECT_EQ(envelope[10], 0.0);
    // A sine's RMS is its amplitude over the square root of 2, here about 0.1485. The tolerance is
    // needed because 20 ms hold 6.6 periods of 330 Hz, so the average is slightly off.
    EXPECT_NEAR(envelope[100].get<double>(), 0.21 / std::sqrt(2.0), 1e-3);   // 2.00–2.02 s
    EXPECT_NEAR(envelope[360].get<double>(), 0.009 / std::sqrt(2.0), 2e-4);  // 7.20–7.22 s
    EXPECT_EQ(envelope[899], 0.0);

    // A second sample is a second recording.
    Json second = library->addSampleRecording();
    EXPECT_NE(second["id"], document["id"]);
    EXPECT_EQ(entries(library->root()).size(), 4u);
}

TEST_F(SampleTest, FileIsAnEighteenSecondStereo16BitWave) {
    std::string header = readWholeFile(path).substr(0, 12);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(header.substr(8, 4), "WAVE");

    // The header check above needs no tool and has already run; only the detailed checks are
    // skipped without soxi.
    if (commandOutput("command -v soxi").empty()) GTEST_SKIP() << "soxi (sox) is not installed";
    const std::string quoted = "'" + path.string() + "'";
    EXPECT_EQ(commandOutput("soxi -t " + quoted), "wav");
    EXPECT_EQ(commandOutput("soxi -r " + quoted), "48000");
    EXPECT_EQ(commandOutput("soxi -c " + quoted), "2");
    EXPECT_EQ(commandOutput("soxi -b " + quoted), "16");
    EXPECT_EQ(commandOutput("soxi -s " + quoted), "864000");
    EXPECT_EQ(commandOutput("soxi -D " + quoted), "18.000000");
    EXPECT_EQ(commandOutput("soxi -e " + quoted), "Signed Integer PCM");
}

TEST_F(SampleTest, SamplesFollowTheToneTable) {
    readSamples();
    ASSERT_EQ(samples.size(), 18u * 48000 * 2);
    const double step = 2.0 / 32768;  // 16-bit quantisation, whatever the rounding

    // These windows lie in the four silences: before 1 s, between 4 and 6 s, between 9 and 12 s,
    // and after 15 s. Silence must be exactly zero, without dither.
    for (double t : {0.5, 5.0, 10.0, 16.0})
        for (double u = t - 0.1; u < t + 0.1; u += 1 / kRate) ASSERT_EQ(at(u, 0), 0.0f) << u;
    // One full period of the tone is enough to contain a crest.
    EXPECT_NEAR(peak(2.0, 2.0 + 1 / 330.0), 0.21, 1e-3);

    // The dip has no ramp: full level just before 7.0 s, 0.009 right after.
    EXPECT_NEAR(peak(7.0 - 1 / 440.0, 7.0), 0.16, 1e-3);
    // The window starts one frame late because the frame at 7.0 still belongs to the full level;
    // the window after 7.4 does the same.
    EXPECT_NEAR(peak(7.0 + 1 / kRate, 7.0 + 1 / 440.0), 0.009, step);
    EXPECT_NEAR(peak(7.4 - 1 / 440.0, 7.4), 0.009, step);
    EXPECT_NEAR(peak(7.4 + 1 / kRate, 7.4 + 1 / 440.0 + 1 / kRate), 0.16, 1e-3);

    // 20 ms linear ramps at both ends of each tone: 0 at the start, half-way
    // at 10 ms, full level from 20 ms.
    for (double s0 : {1.0, 6.0, 12.0}) {
        EXPECT_EQ(at(s0, 0), 0.0f);
        // The right channel starts at 0 too, despite its phase lead, because the ramp multiplies
        // the sine.
        EXPECT_EQ(at(s0, 1), 0.0f);
        EXPECT_EQ(at(s0 + 3, 0), 0.0f);
        for (double t : {s0 + 0.005, s0 + 0.01, s0 + 0.019, s0 + 2.99, s0 + 2.999})
            for (int channel : {0, 1}) EXPECT_NEAR(at(t, channel), expectedSample(t, channel), step) << t;
    }

    // And every frame of both channels, the right channel 0.1 rad ahead.
    double worst = 0;
    // Time is computed from the frame number rather than by adding up steps, so no rounding error
    // gathers over the 864000 frames.
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        for (int channel : {0, 1})
            worst = std::max(
                worst, std::fabs(samples[i * 2 + channel] - expectedSample(static_cast<double>(i) / kRate, channel)));
    EXPECT_LE(worst, step);
}

}  // namespace
}  // namespace karvona
