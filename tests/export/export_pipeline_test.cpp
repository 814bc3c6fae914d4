/*
 * Drives exportTrack from the outside and judges it by the error message, the destination file and
 * what is left in the private temporary folder. The first two tests use ExportCancellation alone.
 * In two later ones a progress report travels from the pipeline through a sink into that object,
 * and a cancel travels back through a predicate. The range fixture stores one recording with known
 * samples, so a WAV export can be compared with its source value by value. The last test puts an
 * older file at the destination and lets the export be refused, killed and finally finished.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <csignal>

#include "common/fault_points.h"
#include "export/export_pipeline.h"
#include "export_test_support.h"
#include "support/fault_points.h"

namespace karvona::export_tests {
namespace {

constexpr const char* kCancelled = "Export cancelled. Your recording is still in the library.";
constexpr const char* kNoAudio =
    "No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound "
    "server is running and that your browser is playing.";

// A report can raise the fraction but not lower it. In the first case 0.3 after 0.4 reads back as
// 0.4, and 1.7 is cut to 1.0.
TEST(ExportCancellationTest, ProgressIsClampedAndNeverGoesBack) {
    // NaN compares false with every number, so whether it gets through a min or max depends on the
    // argument order. The cases need it to leave the fraction as it was: 0.0 after -0.5, and 0.5
    // after 0.5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> reports;
        std::vector<double> readBack;
    } cases[] = {
        {{0.4, 0.3, 1.7}, {0.4, 0.4, 1.0}},
        {{-0.5, nan, 0.2}, {0.0, 0.0, 0.2}},
        {{0.5, nan, -3}, {0.5, 0.5, 0.5}},
        {{0.98, 1.0, 0.99}, {0.98, 1.0, 1.0}},
    };
    for (const auto& c : cases) {
        ExportCancellation control;
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            control.reportProgress(c.reports[i]);
            EXPECT_EQ(control.fraction(), c.readBack[i]) << "report " << i << " of case starting " << c.reports[0];
        }
    }
}

// The injected clock makes the elapsed time exact: 100 at construction and 103.5 at the second
// snapshot give 3.5. A cancel changes neither the fraction nor "active", and a second cancel has
// no further effect.
TEST(ExportCancellationTest, SnapshotReadsFlagFractionAndElapsedTime) {
    double now = 100;
    ExportCancellation control([&] { return now; });
    EXPECT_EQ(control.snapshot(), (Json{{"active", true}, {"fraction", 0.0}, {"cancelled", false}, {"elapsed", 0.0}}));
    control.reportProgress(0.25);
    now = 103.5;
    EXPECT_FALSE(control.isCancelled());
    control.cancel();
    control.cancel();
    EXPECT_TRUE(control.isCancelled());
    EXPECT_EQ(control.snapshot(), (Json{{"active", true}, {"fraction", 0.25}, {"cancelled", true}, {"elapsed", 3.5}}));
}

// 96001 frames: the whole file is two full chunks and one frame, and
// 48000 × (96001 ÷ 48000) comes out just below 96001.
class ExportRangeTest : public ExportTest {
protected:
    static constexpr std::uint32_t kFrames = 96001;
    ExportRangeTest() : source(musicLike(2, kFrames)), id(addRecording(source)) {}

    // Must stay declared before id: members are initialised in declaration order, and id is made
    // from these samples. addRecording takes them by value, so this copy remains for comparison.
    Channels source;
    std::string id;
};

TEST_F(ExportRangeTest, ResolvesTheTrackRange) {
    // Positions are seconds × 48000, cut down to a whole frame: 0.99999 s is 47999.52 and becomes
    // 47999, so a range up to 1.5 s (72000) holds 24001 frames. An end past the file is pulled
    // back to its length, and bounds given as text count as absent. A start at the duration must
    // be refused even though its product truncates to 96000, a frame inside the file.
    struct Case {
        const char* name;
        std::optional<Json> track;
        std::int64_t first;
        std::int64_t count;  // -1: refused with "Invalid track range."
    } cases[] = {
        {"no track", std::nullopt, 0, kFrames},
        {"empty track", Json::object(), 0, kFrames},
        {"inner range", Json{{"start", 0.5}, {"end", 1.25}}, 24000, 36000},
        {"end beyond the file", Json{{"start", 1.5}, {"end", 10}}, 72000, kFrames - 72000},
        {"start and end as text", Json{{"start", "0.5"}, {"end", "1"}}, 0, kFrames},
        {"start only", Json{{"start", 0.5}}, 24000, kFrames - 24000},
        {"end only", Json{{"end", 0.5}}, 0, 24000},
        {"start truncated to a frame", Json{{"start", 0.99999}, {"end", 1.5}}, 47999, 24001},
        {"zero to zero", Json{{"start", 0}, {"end", 0}}, 0, -1},
        {"start at the duration", Json{{"start", kFrames / 48000.0}}, 0, -1},
        {"start past the end", Json{{"start", 3}, {"end", 4}}, 0, -1},
        {"negative start", Json{{"start", -0.1}, {"end", 1}}, 0, -1},
        {"end before start", Json{{"start", 1}, {"end", 0.5}}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = out(std::string(c.name) + ".wav");
        // A missing track is passed as a null pointer, an empty one as a pointer to an empty
        // object; both must export the whole recording.
        const Json* track = c.track ? &*c.track : nullptr;
        if (c.count < 0) {
            EXPECT_EQ(recorderErrorOf([&] { exportTo(id, track, AudioExportFormat::wav(), destination); }),
                      "Invalid track range.");
            EXPECT_FALSE(std::filesystem::exists(destination));
            continue;
        }
        exportTo(id, track, AudioExportFormat::wav(), destination);
        auto reader = AudioFileReader::open(destination);
        // Stops the test on a wrong length, because the comparison below walks c.count samples in
        // the buffer.
        ASSERT_EQ(reader->length(), c.count);
        // Has room for the whole recording, the longest range among the cases.
        PCMBuffer buffer(reader->processingFormat(), kFrames);
        reader->read(buffer, kFrames);
        for (std::uint32_t ch = 0; ch < 2; ++ch)
            ASSERT_TRUE(std::equal(source[ch].begin() + c.first, source[ch].begin() + c.first + c.count,
                                   buffer.floatChannelData()[ch]))
                << "channel " << ch;
    }
    // Checked after the loop, so it covers the refused ranges as well as the exported ones.
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
}

// 0.5 s is frame 24000, and 0.50001 s is 24000.48, which also truncates to 24000. The end lies
// after the start, so the range is valid but holds zero frames, and the export must fail with the
// no-audio message instead of leaving an empty file.
TEST_F(ExportRangeTest, ARangeShorterThanOneFrameSavesNothing) {
    const Json track{{"start", 0.5}, {"end", 0.50001}};
    for (const auto& format : {AudioExportFormat::wav(), AudioExportFormat::aac(128000)}) {
        const auto destination = out("short." + format.fileExtension());
        EXPECT_EQ(recorderErrorOf([&] { exportTo(id, &track, format, destination); }), kNoAudio);
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
}

TEST_F(ExportRangeTest, RefusesFormatsAndRecordingsBeforeWriting) {
    // Bitrates are in bits per second, so 128 is refused where 128000 would pass. The MP3 preview
    // row uses 320000, which another test exports without the preview flag, so the flag alone
    // causes that refusal.
    struct Case {
        const char* name;
        std::string id;
        AudioExportFormat format;
        bool preview;
        std::string message;
    } cases[] = {
        {"mp3 at 192 kbit/s", id, AudioExportFormat::mp3(192000), false, "Unsupported MP3 bitrate."},
        {"m4a at 320 kbit/s", id, AudioExportFormat::aac(320000), false, "Unsupported AAC bitrate."},
        {"bitrate in kbit/s", id, AudioExportFormat::mp3(128), false, "Unsupported MP3 bitrate."},
        {"mp3 preview", id, AudioExportFormat::mp3(320000), true, "The bundled MP3 encoder is unavailable."},
        {"not a recording id", "../x", AudioExportFormat::wav(), false, "Invalid recording."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = out("refused." + c.format.fileExtension());
        // Calls exportTrack directly because the fixture's exportTo fixes the preview flag to
        // false.
        EXPECT_EQ(recorderErrorOf([&] {
                      exportTrack(*library, c.id, nullptr, c.format, c.preview, destination, nullptr, nullptr, nullptr);
                  }),
                  c.message);
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
    // A recording without working audio fails with the file layer's own error.
    EXPECT_THROW(exportTo(newUUID(), nullptr, AudioExportFormat::wav(), out("none.wav")), PlatformError);
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
}

// With 96001 frames and chunks of 48000 there are three chunk reports and a final 1.0. The first
// is 0.98 × 48000 ÷ 96001, about 0.49, and the third is 0.98, which keeps the last part of the
// scale for finishing the file.
TEST_F(ExportRangeTest, ProgressRisesThroughTheChunksAndReachesOneWithTheFile) {
    ExportCancellation control;
    std::vector<double> seen;
    std::vector<bool> fileThere;
    const auto destination = out("progress.wav");
    exportTrack(
        *library, id, nullptr, AudioExportFormat::wav(), false, destination, [&] { return control.isCancelled(); },
        [&](double value) {
            control.reportProgress(value);
            seen.push_back(value);
            // Looks at the disk during the callback, so the list shows whether the file was in
            // place at the moment of each report. It may appear before the 1.0 report but not
            // before an earlier one.
            fileThere.push_back(std::filesystem::exists(destination));
        },
        nullptr);
    // Stops here on another count, since the lines below index four entries.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_DOUBLE_EQ(seen[0], 0.98 * 48000 / kFrames);
    EXPECT_DOUBLE_EQ(seen[1], 0.98 * 96000 / kFrames);
    EXPECT_DOUBLE_EQ(seen[2], 0.98);
    EXPECT_EQ(seen[3], 1.0);
    EXPECT_EQ(fileThere, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(control.fraction(), 1.0);
}

TEST_F(ExportRangeTest, ACancelIsNoticedWithinOneChunkAndLeavesNothing) {
    // The sink cancels at the report whose number is given (1-based) or, with
    // 0, at the last chunk's report; nothing may be reported after it.
    struct Case {
        const char* name;
        AudioExportFormat format;
        // The MP3 case with 7 lies beyond the three chunk reports, while the encoder is being
        // flushed.
        int cancelAt;
        // Compared for exact equality in the sink. If the pipeline's last chunk value differed
        // even in its last bit, a case with cancelAt 0 would not cancel and would fail below.
        double lastChunk;
    } cases[] = {
        {"wav, first chunk", AudioExportFormat::wav(), 1, 0.98},
        {"wav, last chunk", AudioExportFormat::wav(), 0, 0.98},
        {"m4a, first chunk", AudioExportFormat::aac(128000), 1, 0.98},
        {"m4a, last chunk", AudioExportFormat::aac(128000), 0, 0.98},
        {"mp3, first chunk", AudioExportFormat::mp3(128000), 1, 0.95},
        {"mp3, last chunk", AudioExportFormat::mp3(128000), 0, 0.95},
        {"mp3, during the flush", AudioExportFormat::mp3(128000), 7, 0.95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = out("cancelled." + c.format.fileExtension());
        ExportCancellation control;
        int reports = 0;
        int reportsAfterCancel = 0;
        auto sink = [&](double value) {
            ++reports;
            // Tested before this call can cancel, so the report that triggers the cancel is not
            // counted as one after it.
            if (control.isCancelled()) ++reportsAfterCancel;
            control.reportProgress(value);
            if (reports == c.cancelAt || (c.cancelAt == 0 && value == c.lastChunk)) control.cancel();
        };
        EXPECT_EQ(recorderErrorOf([&] {
                      exportTrack(
                          *library, id, nullptr, c.format, false, destination, [&] { return control.isCancelled(); },
                          sink, nullptr);
                  }),
                  kCancelled);
        EXPECT_TRUE(control.isCancelled());
        EXPECT_EQ(reportsAfterCancel, 0);
        // 1.0 stands for a finished file, so a cancelled export must stay below it, even when
        // cancelled at the last chunk.
        EXPECT_LT(control.fraction(), 1.0);
        EXPECT_FALSE(std::filesystem::exists(destination));
        EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
    }
}

// Compares the stored bytes before and after one export in each of three formats, so even a
// rewrite with equal meaning but different bytes would fail.
TEST_F(ExportRangeTest, LeavesTheWorkingAudioAndDocumentAlone) {
    const std::string audio = readBytes(library->audioURL(id));
    const std::string document = readBytes(library->metadataURL(id));
    for (const auto& format :
         {AudioExportFormat::wav(), AudioExportFormat::aac(256000), AudioExportFormat::mp3(320000)})
        exportTo(id, nullptr, format, out("copy." + format.fileExtension()));
    EXPECT_EQ(readBytes(library->audioURL(id)), audio);
    EXPECT_EQ(readBytes(library->metadataURL(id)), document);
}

// The user chose to replace an older export: until the new file is complete
// and in place, the old one must stay as it was, whatever stops the export.
TEST_F(ExportRangeTest, AnExportThatCannotReplaceTheDestinationOrDiesFirstKeepsTheOldFile) {
    const struct {
        const char* name;
        AudioExportFormat format;
    } formats[] = {{"wav", AudioExportFormat::wav()},
                   {"m4a", AudioExportFormat::aac(128000)},
                   {"mp3", AudioExportFormat::mp3(128000)}};
    const std::string older = "older export, still wanted";
    // True when the destination's folder holds that one file and nothing else. A partial or
    // temporary file written beside it would show up as a second name.
    auto onlyTheDestination = [&](const std::filesystem::path& destination) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path()))
            names.push_back(entry.path().filename());
        return names == std::vector<std::string>{destination.filename().string()};
    };

    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        // Each format gets its own folder, so files from an earlier round cannot disturb the
        // listing.
        const auto destination = out(f.name) / (std::string("replaced.") + f.name);
        std::filesystem::create_directories(destination.parent_path());
        testing::writeTextFile(destination, older);
        {
            // The final rename is refused.
            testing::ScopedFault refuse([&](const std::string& point, const std::string& path) {
                // Fails the one replace step for this destination with EACCES and returns 0 at
                // other points. The fault ends with the enclosing block, before the child and the
                // last export run.
                return point == kFaultBeforeReplace && path == destination.string() ? EACCES : 0;
            });
            EXPECT_THROW(exportTo(id, nullptr, f.format, destination), std::exception);
        }
        EXPECT_EQ(readBytes(destination), older);
        EXPECT_TRUE(onlyTheDestination(destination));

        // The process is killed at the same point.
        const auto child = runProgram({std::string(KARVONA_TEST_HELPER_DIR) + "/export_child", library->root().string(),
                                       id, f.name, destination.string()});
        // A separate process is needed because SIGKILL would end the test program too. It cannot
        // be caught, so no cleanup code runs in the child, and the old file must survive without
        // any.
        EXPECT_EQ(child.signal, SIGKILL) << child.output;
        EXPECT_EQ(readBytes(destination), older);
        EXPECT_TRUE(onlyTheDestination(destination));

        // Nothing in the way, the export replaces the file.
        exportTo(id, nullptr, f.format, destination);
        // The same call now succeeds, which shows that the earlier failure came from the fault and
        // not from the setup.
        EXPECT_NE(readBytes(destination), older);
        EXPECT_TRUE(onlyTheDestination(destination));
    }
}

}  // namespace
}  // namespace karvona::export_tests
