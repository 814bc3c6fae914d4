/*
 * Follows a PCMFileWriter from create() through write() or append() to finish(), or to its
 * destruction without finish(), and checks the files it leaves on disk. Audio collects in a
 * staging file under TMPDIR and reaches the destination at finish(). The fixtures therefore point
 * TMPDIR at a temporary folder and keep the destination in a second one, so that a test can watch
 * both places separately. Results are read back with AudioFileReader or ffprobe, and errors are
 * compared by their text. The last test kills a separate recording process and reads what it left
 * behind.
 */
#include "audio/pcm_file_writer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>

#include "audio/audio_test_support.h"
#include "audio/sample_buffer.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::Channels;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared for equality, so a change to the writer's wording has to be repeated here.
const std::string kNoAudio =
    "No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound "
    "server is running and that your browser is playing.";
const std::string kFormatChanged = "The source audio format changed; stop and start a new recording.";

// Turns an expected exception into a plain string, so that a test can compare it with EXPECT_EQ.
// When nothing is thrown the fixed text at the end comes back, and the comparison fails with a
// readable message.
std::string messageOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

std::string fileText(const fs::path& path) { return readWholeFile(path); }

// Puts the writer's staging files into a directory of their own, so that the
// tests can see them come and go.
struct StagingDirectory : testing::ScopedEnvironment {
    // The writer picks its staging folder in create(), so this object must exist before the writer
    // does.
    explicit StagingDirectory(const fs::path& dir) : ScopedEnvironment("TMPDIR", dir.string()) {}
};

class PCMFileWriterTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    testing::TempDir library;
    // Declared after `tmp` because its initialiser needs the path. Members are destroyed in
    // reverse order, so the override also goes before the folder it names.
    StagingDirectory staging{tmp.path()};

    // Lists whatever is in the folder without filtering by name, so an empty result means that
    // nothing at all was left there. The iteration order is unspecified, which does not matter to
    // the tests because they expect at most one file.
    std::vector<fs::path> stagingFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(tmp.path())) files.push_back(entry.path());
        return files;
    }

    // `frames` frames of one constant value per channel.
    static Channels constant(float value, std::uint32_t channels = 2, std::uint32_t frames = 480) {
        return Channels(channels, std::vector<float>(frames, value));
    }
};

TEST_F(PCMFileWriterTest, CreateValidatesTheBitrateAndNamesTheStagingFile) {
    struct Row {
        const char* destination;
        AudioExportFormat format;
        const char* stagingExtension;
    };
    // The staging extension follows the export format, with one exception: WAVE audio for a
    // destination ending in lower-case ".caf" is staged as CAF. "REC.CAF" does not match and
    // becomes "wav", while AAC stays "m4a" even when the destination says ".caf".
    const std::vector<Row> rows{
        {"rec.caf", AudioExportFormat::wav(), "caf"},       {"REC.CAF", AudioExportFormat::wav(), "wav"},
        {"rec.caf", AudioExportFormat::aac(128000), "m4a"}, {"out.wav", AudioExportFormat::wav(), "wav"},
        {"out.m4a", AudioExportFormat::aac(256000), "m4a"}, {"out.mp3", AudioExportFormat::mp3(320000), "mp3"},
    };
    for (const auto& row : rows) {
        auto writer = PCMFileWriter::create(library / row.destination, row.format);
        EXPECT_EQ(writer->staging().parent_path(), tmp.path());
        // regex_match has to cover the whole file name: the prefix, a UUID in upper-case hex
        // digits grouped 8-4-4-4-12, and the extension.
        const std::regex name("karvona-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\." +
                              std::string(row.stagingExtension));
        EXPECT_TRUE(std::regex_match(writer->staging().filename().string(), name))
            << row.destination << " gave " << writer->staging();
        // Before any audio arrives the frame count is 0 and the sample rate reads 48000, which the
        // first buffer may replace.
        EXPECT_EQ(writer->stats().frames, 0);
        EXPECT_EQ(writer->stats().sampleRate, 48000.0);
    }
    // Six writers have been created and destroyed by now without audio, and none of them left a
    // file.
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_EQ(messageOf([&] { PCMFileWriter::create(library / "a.m4a", AudioExportFormat::aac(320000)); }),
              "Unsupported AAC bitrate.");
    EXPECT_EQ(messageOf([&] { PCMFileWriter::create(library / "a.mp3", AudioExportFormat::mp3(192000)); }),
              "Unsupported MP3 bitrate.");
}

struct SaveCase {
    // Becomes the suffix of the generated test name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    const char* destination;
    AudioExportFormat format;
    // Set just for .wav and .m4a rows. An existing .caf is not replaced; PCMFileWriterMoveTest
    // covers that case.
    bool destinationExists;
    const char* container;  // ffprobe's format_name
};

class PCMFileWriterSaveTest : public PCMFileWriterTest, public ::testing::WithParamInterface<SaveCase> {};

// The destination gets the audio in the container its staging extension names;
// an existing .wav or .m4a is replaced, and the staging file goes away.
TEST_P(PCMFileWriterSaveTest, FinishPutsTheAudioAtTheDestination) {
    const SaveCase& row = GetParam();
    const fs::path destination = library / row.destination;
    if (row.destinationExists) testing::writeTextFile(destination, "an older export");

    auto writer = PCMFileWriter::create(destination, row.format);
    std::vector<std::uint32_t> seen;
    writer->onPCM = [&](const PCMBuffer& buffer) { seen.push_back(buffer.frameLength()); };
    Channels signal = testing::mixedSignal(2, 44100, 44100);
    // Summed here one channel after the other over the whole signal, while the writer receives it
    // in ten slices. The rounding may differ in the last digits, hence the relative tolerance
    // further down. The peak is a plain maximum without rounding and is compared exactly.
    double sumSquares = 0;
    float peak = 0;
    for (const auto& channel : signal)
        for (float s : channel) {
            sumSquares += double{s} * double{s};
            peak = std::max(peak, std::fabs(s));
        }
    for (std::uint32_t at = 0; at < 44100; at += 4410) writer->write(testing::slice(signal, 44100, at, 4410));
    // All ten slices went into one file, and it is the one staging() names.
    EXPECT_EQ(stagingFiles(), std::vector<fs::path>{writer->staging()});
    // onPCM runs once for each write() and sees the full buffer: ten calls of 4410 frames make the
    // 44100 frames of the signal.
    EXPECT_EQ(seen, std::vector<std::uint32_t>(10, 4410));

    const AudioStats stats = writer->finish();
    EXPECT_EQ(stats.frames, 44100);
    // Samples count every channel: 44100 frames times 2 channels are 88200.
    EXPECT_EQ(stats.samples, 88200);
    EXPECT_EQ(stats.sampleRate, 44100.0);
    EXPECT_EQ(stats.peak, peak);
    EXPECT_NEAR(stats.sumSquares, sumSquares, 1e-9 * sumSquares);
    EXPECT_DOUBLE_EQ(stats.duration(), 1.0);

    // The writer goes first, so the empty folder shows that neither finish() nor the destructor
    // leaves anything behind after a successful save.
    writer.reset();
    EXPECT_TRUE(stagingFiles().empty());
    const auto probe = testing::ffprobe(destination);
    EXPECT_EQ(probe["format"]["format_name"], row.container);
    // The expected value equals the frame count, so a container that dropped or padded audio would
    // show up here.
    EXPECT_EQ(probe["streams"][0]["duration_ts"], 44100);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PCMFileWriterSaveTest,
    ::testing::Values(SaveCase{"WorkingAudio", "rec.caf", AudioExportFormat::wav(), false, "caf"},
                      SaveCase{"UpperCaseCafIsWave", "REC.CAF", AudioExportFormat::wav(), false, "wav"},
                      SaveCase{"ExistingWavReplaced", "out.wav", AudioExportFormat::wav(), true, "wav"},
                      SaveCase{"ExistingM4aReplaced", "out.m4a", AudioExportFormat::aac(192000), true,
                               "mov,mp4,m4a,3gp,3g2,mj2"}),
    [](const auto& row) { return std::string(row.param.name); });

// The staging folder sits on the destination's file system ("") or on another
// one (a RAM disk), where the move has to copy.
class PCMFileWriterMoveTest : public ::testing::TestWithParam<const char*> {
protected:
    // Skips instead of failing when the machine cannot provide the case: the folder is missing,
    // not writable, or not on a separate file system.
    void SetUp() override {
        struct stat a {
        }, b{};
        const fs::path base = *GetParam() ? fs::path(GetParam()) : fs::temp_directory_path();
        if (::stat(base.c_str(), &a) != 0 || ::access(base.c_str(), W_OK) != 0 ||
            ::stat(fs::temp_directory_path().c_str(), &b) != 0)
            GTEST_SKIP() << base << " is not available";
        // With equal device numbers a plain rename would do, and the copying path would pass
        // untested.
        if (base != fs::temp_directory_path() && a.st_dev == b.st_dev)
            GTEST_SKIP() << base << " is on the same file system";
        // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
        // It needs a writable buffer, hence data() on a non-const string.
        std::string pattern = (base / "karvona-staging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        staging.emplace(tmp);
    }
    // Also runs after a skipped SetUp, when `tmp` is still empty. The environment override is
    // dropped before the folder it points at is deleted.
    void TearDown() override {
        staging.reset();
        if (!tmp.empty()) fs::remove_all(tmp);
    }

    fs::path tmp;
    std::optional<StagingDirectory> staging;
    // Constructed with the fixture, before SetUp changes TMPDIR, so the override has no influence
    // on where this folder is created.
    testing::TempDir library;
};

TEST_P(PCMFileWriterMoveTest, WorkingAudioMovesWithoutReplacingAnExistingFile) {
    Channels signal(2, std::vector<float>(4800, 0.125f));
    const fs::path fresh = library / "fresh.caf";
    {
        auto writer = PCMFileWriter::create(fresh, AudioExportFormat::wav());
        writer->write(testing::slice(signal, 48000, 0, 4800));
        writer->finish();
        // The writer is still alive here, so it was finish() that moved the file away and not the
        // destructor.
        EXPECT_FALSE(fs::exists(writer->staging()));
    }
    EXPECT_EQ(AudioFileReader::open(fresh)->length(), 4800);

    const fs::path taken = library / "taken.caf";
    testing::writeTextFile(taken, "someone else's recording");
    fs::path stagingPath;
    {
        auto writer = PCMFileWriter::create(taken, AudioExportFormat::wav());
        // Copied because the path is needed after the writer is gone.
        stagingPath = writer->staging();
        writer->write(testing::slice(signal, 48000, 0, 4800));
        // The destination exists, so the move is refused. The message must name both the
        // destination and the staging file, since the latter now holds the sole copy of the
        // recording.
        const std::string message = messageOf([&] { writer->finish(); });
        EXPECT_THAT(message, StartsWith("Could not save: "));
        EXPECT_THAT(message, HasSubstr(taken.string()));
        EXPECT_THAT(message, ::testing::EndsWith(". Recoverable recording: " + stagingPath.string()));
        // A failed finish() still ends the recording: neither a second finish() nor another
        // write() is accepted.
        EXPECT_EQ(messageOf([&] { writer->finish(); }), "The recording has already finished.");
        EXPECT_EQ(messageOf([&] { writer->write(testing::slice(signal, 48000, 0, 480)); }),
                  "The recording has already finished.");
    }
    EXPECT_EQ(fileText(taken), "someone else's recording");
    // Unlike an abandoned writer, one whose save failed keeps its staging file beyond its own
    // destruction, with all 4800 frames readable.
    ASSERT_TRUE(fs::exists(stagingPath));
    EXPECT_EQ(AudioFileReader::open(stagingPath)->length(), 4800);
}

INSTANTIATE_TEST_SUITE_P(StagingFileSystems, PCMFileWriterMoveTest, ::testing::Values("", "/dev/shm"),
                         [](const auto& row) { return *row.param ? "OtherFileSystem" : "SameFileSystem"; });

TEST_F(PCMFileWriterTest, NoAudioLeavesTheDestinationAlone) {
    const fs::path destination = library / "rec.caf";
    testing::writeTextFile(destination, "previous take");
    auto writer = PCMFileWriter::create(destination, AudioExportFormat::wav());
    PCMBuffer empty(AudioFormat::standard(48000, 2), 480);  // frame length 0
    writer->write(empty);
    // Zero frames through append() must be as harmless as the empty buffer through write().
    writer->append(SampleBuffer(AudioFormat::standard(48000, 2), constant(0.5f, 2, 0)));
    // The writer is still alive, so this shows that the staging file is created with the first
    // real audio and not by create() or by an empty buffer.
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_EQ(messageOf([&] { writer->finish(); }), kNoAudio);
    // Finishing without audio also uses the writer up, so the second call reports a different
    // error.
    EXPECT_EQ(messageOf([&] { writer->finish(); }), "The recording has already finished.");
    EXPECT_EQ(fileText(destination), "previous take");
}

// A rejected buffer leaves the writer usable; a bad sample is caught only after
// the buffer went into the file, so the file holds it but `frames` does not.
TEST_F(PCMFileWriterTest, RejectedBuffersKeepTheWriterUsable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 0.9 and four quarters precede the bad sample in channel 0; 0.95 in
    // channel 1 comes after it and is never counted.
    auto badSample = [](float bad) {
        Channels c = constant(0.25f);
        c[0][0] = 0.9f;
        c[0][5] = bad;
        c[1][0] = 0.95f;
        return c;
    };
    // Two accepted writes of 480 frames in 2 channels at 0.25: 2 * 480 * 2 * 0.0625 = 120.
    const double good = 2 * 480 * 2 * 0.0625;
    // Adds what the scan counted before it met the bad sample: about 0.81 for the 0.9 and 4 *
    // 0.0625 = 0.25 for the quarters, so about 121.06 in all.
    const double scanned = good + double{0.9f} * double{0.9f} + 4 * 0.0625;
    struct Row {
        const char* name;
        std::function<PCMBuffer(Channels&)> bad;
        // The row owns these samples, so they outlive the buffer that `bad` builds from them.
        Channels badData;
        std::string message;
        bool inFile;
        float peak;
        double sumSquares;
    };
    std::vector<Row> rows;
    // The rejected audio is louder than the accepted 0.25. Had any of it been counted, the peak
    // would read 0.5.
    rows.push_back({"rate change", [](Channels& c) { return testing::slice(c, 44100, 0, 480); }, constant(0.5f),
                    kFormatChanged, false, 0.25f, good});
    rows.push_back({"channel change", [](Channels& c) { return testing::slice(c, 48000, 0, 480); }, constant(0.5f, 1),
                    kFormatChanged, false, 0.25f, good});
    rows.push_back({"interleaved",
                    [](Channels&) {
                        PCMBuffer b(AudioFormat{48000, 2, CommonFormat::Float32, true}, 480);
                        // A new buffer has frame length 0, and empty buffers are ignored without
                        // an error, so the length is set to give the buffer content.
                        b.setFrameLength(480);
                        return b;
                    },
                    {},
                    "Unsupported incoming PCM format.",
                    false,
                    0.25f,
                    good});
    rows.push_back({"int16",
                    [](Channels&) {
                        PCMBuffer b(AudioFormat{48000, 2, CommonFormat::Int16, false}, 480);
                        b.setFrameLength(480);
                        return b;
                    },
                    {},
                    "Unsupported incoming PCM format.",
                    false,
                    0.25f,
                    good});
    rows.push_back({"NaN", [](Channels& c) { return testing::slice(c, 48000, 0, 480); }, badSample(nan),
                    "Invalid audio sample.", true, 0.9f, scanned});
    rows.push_back({"infinity", [](Channels& c) { return testing::slice(c, 48000, 0, 480); }, badSample(-inf),
                    "Invalid audio sample.", true, 0.9f, scanned});

    // Each row gets a new writer and sends good, bad, good. The second good write proves that the
    // rejection did not end the recording.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path destination = library / (std::string(row.name) + ".wav");
        auto writer = PCMFileWriter::create(destination, AudioExportFormat::wav());
        Channels quarter = constant(0.25f);
        writer->write(testing::slice(quarter, 48000, 0, 480));
        EXPECT_EQ(messageOf([&] { writer->write(row.bad(row.badData)); }), row.message);
        EXPECT_EQ(writer->stats().frames, 480);
        writer->write(testing::slice(quarter, 48000, 0, 480));
        const AudioStats stats = writer->finish();
        // The rejected buffer adds no frames or samples even when part of it was scanned: 2 * 480
        // = 960 frames and 1920 samples in every row.
        EXPECT_EQ(stats.frames, 960);
        EXPECT_EQ(stats.samples, 1920);
        // For NaN and infinity this is 0.9 and not 0.95, because the scan stops at the bad sample
        // in channel 0 and never reaches channel 1.
        EXPECT_EQ(stats.peak, row.peak);
        EXPECT_NEAR(stats.sumSquares, row.sumSquares, 1e-9);
        // Three buffers of 480 frames make 1440 when the bad one had already been written, two
        // make 960 when it was turned away earlier.
        EXPECT_EQ(AudioFileReader::open(destination)->length(), row.inFile ? 1440 : 960);
    }
}

TEST_F(PCMFileWriterTest, MP3IsRefusedAtTheFirstAudio) {
    auto writer = PCMFileWriter::create(library / "out.mp3", AudioExportFormat::mp3(128000));
    Channels audio = constant(0.5f);
    // The second attempt must give the same error as the first, so a refusal does not change how
    // later audio is treated.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(messageOf([&] { writer->write(testing::slice(audio, 44100, 0, 480)); }),
                  "MP3 uses the built-in encoder.");
    // The rate has moved from the initial 48000 to that of the refused buffer, so the format is
    // noted before the refusal. No frame is counted, which is why finish() then reports missing
    // audio.
    EXPECT_EQ(writer->stats().sampleRate, 44100.0);
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_EQ(messageOf([&] { writer->finish(); }), kNoAudio);
    EXPECT_FALSE(fs::exists(library / "out.mp3"));
}

TEST_F(PCMFileWriterTest, AnAbandonedWriterDeletesItsStagingFile) {
    auto writer = PCMFileWriter::create(library / "rec.caf", AudioExportFormat::wav());
    Channels audio = constant(0.5f);
    writer->write(testing::slice(audio, 48000, 0, 480));
    // Makes sure that there is a file to delete; otherwise the check after reset() would prove
    // nothing.
    ASSERT_EQ(stagingFiles().size(), 1u);
    writer.reset();
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_FALSE(fs::exists(library / "rec.caf"));
}

TEST_F(PCMFileWriterTest, AppendWrapsTheSampleBufferInPlace) {
    const AudioFormat stereo = AudioFormat::standard(48000, 2);
    auto writer = PCMFileWriter::create(library / "rec.caf", AudioExportFormat::wav());

    // Runs append() on a buffer that must be skipped silently: no exception, no frames and no
    // staging file. One writer serves all the cases, so each also shows that the previous one left
    // no trace.
    auto ignored = [&](SampleBuffer buffer) {
        writer->append(buffer);
        EXPECT_EQ(writer->stats().frames, 0);
        EXPECT_TRUE(stagingFiles().empty());
    };
    ignored(SampleBuffer());
    SampleBuffer notReady(stereo, constant(0.5f));
    notReady.setDataIsReady(false);
    ignored(notReady);
    SampleBuffer formatless(stereo, constant(0.5f));
    formatless.setFormatDescription(std::nullopt);
    ignored(formatless);
    SampleBuffer noSamples(stereo, constant(0.5f));
    noSamples.setNumSamples(0);
    ignored(noSamples);

    SampleBuffer failing(stereo, constant(0.5f));
    // The status returned by the buffer list call appears in parentheses in the error message.
    failing.setAudioBufferListStatus(-12731);
    EXPECT_EQ(messageOf([&] { writer->append(failing); }), "Cannot read audio buffer (-12731).");
    // Two channels announced, one delivered: the list unpacks but cannot be wrapped.
    SampleBuffer oneChannel(stereo, constant(0.5f, 1));
    // The status is 0 here because unpacking succeeded; the failure comes from the step after it.
    EXPECT_EQ(messageOf([&] { writer->append(oneChannel); }), "Cannot read audio buffer (0).");

    SampleBuffer captured(stereo, constant(0.5f));
    SampleBuffer::AudioBufferList list;
    // Takes the channel addresses from the same sample buffer first, to compare them with what the
    // callback receives.
    ASSERT_EQ(captured.getAudioBufferList(2, list), 0);
    std::vector<const float*> delivered;
    writer->onPCM = [&](const PCMBuffer& buffer) {
        delivered.assign(buffer.floatChannelData(), buffer.floatChannelData() + 2);
    };
    writer->append(captured);
    // Compares addresses and not sample values: equal pointers show that append() passed the
    // captured memory on without copying it.
    EXPECT_THAT(delivered, ::testing::ElementsAre(list.channels[0], list.channels[1]));
    EXPECT_EQ(writer->stats().frames, 480);
}

// A recording process that dies leaves a staging file that reads to its last
// written frame.
TEST_F(PCMFileWriterTest, AKilledRecordingLeavesAReadableStagingFile) {
    // The strings are named locals because posix_spawn takes an argv of non-const char pointers,
    // which have to stay valid during the call.
    std::string helper = KARVONA_TEST_HELPER_DIR "/pcm_writer_child";
    std::string destination = (library / "rec.caf").string();
    std::string seconds = "10";
    char* argv[] = {helper.data(), destination.data(), seconds.data(), nullptr};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the read end is closed in
    // the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child;
    // Passing `environ` hands the TMPDIR set by the fixture to the child, so its staging file
    // lands in `tmp`, as checked below.
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // The child reports its staging path as one line. The parent has closed its own write end, so
    // the loop also ends when the child exits without printing a newline.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must have died from the signal. Had it exited by itself, the file might have been
    // closed properly and the test would show nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child output: " << line;

    const fs::path stagingPath = line;
    ASSERT_EQ(stagingPath.parent_path(), tmp.path());
    ASSERT_EQ(stagingPath.extension(), ".caf");
    // finish() never ran, so nothing may have appeared at the destination.
    EXPECT_FALSE(fs::exists(destination));

    auto reader = AudioFileReader::open(stagingPath);
    // The child was asked for 10 seconds. At 48000 frames per second the limit of 9.9 seconds is
    // 475200 frames, which leaves a tenth of a second for loss.
    EXPECT_GE(reader->length(), 9.9 * 48000);
    // The last frame written reads back.
    reader->setFramePosition(reader->length() - 1);
    PCMBuffer last(reader->processingFormat(), 1);
    ASSERT_EQ(reader->read(last, 1), 1u);
    // Sample n of the expected signal is 0.5 * sin(n * 0.01). This has to match what the helper
    // program generates, and the tolerance is one step of 16-bit audio.
    const float expected = 0.5f * std::sin(static_cast<float>(reader->length() - 1) * 0.01f);
    EXPECT_NEAR(last.floatChannelData()[0][0], expected, 1.0f / 32768);

    // A second, independent reader must also accept the file that was never closed and find its
    // full duration.
    const auto probe = testing::ffprobe(stagingPath);
    EXPECT_EQ(probe["format"]["format_name"], "caf");
    EXPECT_GE(std::stod(probe["format"]["duration"].get<std::string>()), 9.9);
}

}  // namespace
}  // namespace karvona
