/*
 * Runs one recorder through starting, recording, failing and stopping, with a scripted capture
 * service in place of the sound server but real files on disk. Nothing advances by itself: the
 * recorder's work alternates between a main loop turned by hand and its capture queue, and the
 * fixture's helpers drain both before they return. A test scripts the service first, since its
 * content and errors are used during start, then starts, feeds buffers to the newest stream and
 * stops. Audio collects in a staging folder under the test's own TMPDIR and reaches the
 * destination on stop, so tests check both places. Lengths are counted in buffers of 480 frames.
 */
#include "capture/browser_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "audio/sample_buffer.h"
#include "common/recorder_error.h"
#include "support/fake_capture_service.h"
#include "support/manual_main_loop.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::FakeCaptureService;
using testing::FakeStreamRecord;
using testing::ManualMainLoop;
using testing::TempDir;

// Tests compare whole messages, so changing the recorder's wording means changing these constants
// too.
constexpr const char* kNoBrowser = "Open a web browser, then try again.";
constexpr const char* kNoAudio =
    "No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound server "
    "is running and that Firefox is playing.";

// The client calls itself "firefox-esr", while tests expect the rule "firefox" and the source name
// "Firefox", so the recorder has to map one to the other.
CaptureApplication firefox(std::uint32_t client, std::optional<std::uint32_t> playing = std::nullopt) {
    return FakeCaptureService::client({"", "firefox-esr", "Firefox", ""}, client, playing);
}

// A program that runs without an audio client; listing a browser this way alone lets a start
// succeed and wait for sound.
RunningProcess process(std::int64_t pid, std::vector<std::string> names) {
    RunningProcess p;
    p.processID = pid;
    p.names = std::move(names);
    return p;
}
// At 48000 Hz this is 10 ms, so n buffers give n x 480 frames: 100 buffers are 48000 frames, or
// one second.
constexpr std::uint32_t kBufferFrames = 480;

// 10 ms of a stereo tone, as the capture service delivers it.
SampleBuffer tenMilliseconds(double sampleRate = 48000) {
    std::vector<std::vector<float>> channels(2, std::vector<float>(kBufferFrames));
    for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
        // The phase begins at zero in each buffer, and 480 frames hold 440 x 480 / 48000 = 4.4
        // cycles, so consecutive buffers do not join smoothly. The tests count frames and do not
        // compare the waveform.
        channels[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / sampleRate));
        // Opposite signs make the channels differ; averaging them to mono would give silence.
        channels[1][i] = -channels[0][i];
    }
    // The rate becomes part of the buffer's format, so passing 44100 presents a format change to a
    // recording begun at 48000.
    return SampleBuffer(AudioFormat::standard(sampleRate, 2), std::move(channels));
}

// A separate flag is needed because a stop with nothing running completes with neither statistics
// nor a message, which would look the same as no completion.
struct StopResult {
    bool called = false;
    std::optional<AudioStats> stats;
    std::optional<std::string> message;
};

// Counts frames by reading the saved file back, independently of the statistics the recorder
// reports.
std::int64_t framesIn(const std::filesystem::path& path) { return AudioFileReader::open(path)->length(); }

// The recorder calls back into this fixture and holds references to its loop and service, so it
// must go before any of them.
class BrowserRecorderTest : public ::testing::Test {
protected:
    BrowserRecorderTest() {
        // The folder has to exist before a test lists it, because iterating over a missing
        // directory throws.
        std::filesystem::create_directories(staging);
        stagingVariable.emplace("TMPDIR", staging.string());
        // The lambda reads the member when called, so a test can change the identifier between two
        // starts of the same recorder.
        recorder = std::make_unique<BrowserRecorder>(service, loop, [this] { return bundleIdentifier; });
        recorder->onFailure = [this](std::exception_ptr error) { failures.push_back(error); };
    }
    // Resetting here, before members are destroyed, matters because `failures` is declared after
    // the recorder and would otherwise go first, while the failure callback could still refer to
    // it.
    ~BrowserRecorderTest() override { recorder.reset(); }

    // Lets every hop between the main loop and the capture queue run out. The
    // chains are a few hops deep; each round drains both sides once.
    void settle() {
        for (int round = 0; round < 10; ++round) {
            loop.runUntilIdle();
            // The empty block returns after the work queued ahead of it, so whatever that work
            // posted to the main loop is there for the next turn.
            recorder->captureQueue().sync([] {});
        }
        // The last sync may have posted to the main loop once more; this turn runs that work.
        loop.runUntilIdle();
    }

    // Starts and waits; returns the failure, or null.
    std::exception_ptr start(const std::filesystem::path& destination,
                             AudioExportFormat format = AudioExportFormat::wav()) {
        bool called = false;
        std::exception_ptr result;
        // The completion writes to locals by reference, so it has to run before this method
        // returns. A longer chain of hops would need more rounds in settle().
        recorder->start(destination, format, [&](std::exception_ptr error) {
            called = true;
            result = error;
        });
        EXPECT_FALSE(called) << "completions run on a later turn of the main loop";
        settle();
        EXPECT_TRUE(called);
        // Null also results when the completion never ran; the expectation above tells that apart
        // from success.
        return result;
    }

    // Waits like start(), and its completion likewise refers to a local. It can be called with
    // nothing recording.
    StopResult stop() {
        StopResult result;
        recorder->stop([&](std::optional<AudioStats> stats, std::optional<std::string> message) {
            result = {true, stats, message};
        });
        EXPECT_FALSE(result.called);
        settle();
        EXPECT_TRUE(result.called);
        return result;
    }

    AudioStats readStats() {
        std::optional<AudioStats> stats;
        recorder->readStats([&](AudioStats value) { stats = value; });
        settle();
        EXPECT_TRUE(stats);
        // A completion that did not arrive is reported above, and the fallback avoids reading an
        // empty optional.
        return stats.value_or(AudioStats{});
    }

    void deliver(int buffers) {
        // True means the stream took the buffer, not that it was written: buffers sent after a
        // write failure are still accepted here. A failed assertion leaves only this helper, and
        // the test goes on.
        for (int i = 0; i < buffers; ++i) ASSERT_TRUE(stream().deliver(tenMilliseconds()));
        settle();
    }

    // The newest stream, so after a second start it is the second one. Some start must have
    // created a stream already, because back() on an empty vector is undefined.
    FakeStreamRecord& stream() { return *service.streams.back(); }

    std::vector<std::filesystem::path> stagingFiles() const {
        // Directory order is unspecified, so tests check the count before using the first entry.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(staging)) files.push_back(entry.path());
        return files;
    }

    TempDir dir;
    // Built from `dir`, which therefore has to stay declared above it.
    std::filesystem::path staging = dir / "tmp";
    std::filesystem::path destination = dir / "working.caf";
    // Left unset, the recorder picks the browser itself and automaticSource() is true.
    std::string bundleIdentifier;
    ManualMainLoop loop;
    FakeCaptureService service;
    std::unique_ptr<BrowserRecorder> recorder;
    std::vector<std::exception_ptr> failures;

private:
    // Optional so that the variable can be set in the constructor's body, once the folder exists.
    std::optional<testing::ScopedEnvironment> stagingVariable;
};

TEST_F(BrowserRecorderTest, RecordsTheBrowsersAudioIntoTheWorkingFile) {
    service.content.outputs = {{4, "first"}, {9, "second"}};
    // The player between the two Firefox clients must be filtered out, while client 8 must be kept
    // although it is given no playing stream.
    service.content.applications = {firefox(3, 40), FakeCaptureService::application("mpv", 5), firefox(8)};
    ASSERT_FALSE(start(destination));
    EXPECT_EQ(recorder->sourceName(), "Firefox");
    EXPECT_TRUE(recorder->automaticSource());
    EXPECT_EQ(stream().filter.rules, (std::vector<CaptureSourceRule>{{CaptureSourceRule::Kind::Browser, "firefox"}}));

    ASSERT_EQ(service.streams.size(), 1u);
    ASSERT_EQ(stream().filter.applications.size(), 2u);
    EXPECT_EQ(stream().filter.applications[0].clientIndex, 3u);
    EXPECT_EQ(stream().filter.applications[1].clientIndex, 8u);
    const CaptureConfiguration& config = stream().configuration;
    EXPECT_TRUE(config.excludesCurrentProcessAudio);
    EXPECT_EQ(config.sampleRate, 48000);
    EXPECT_EQ(config.channelCount, 2u);
    EXPECT_EQ(stream().queue, &recorder->captureQueue());
    // The recorder registers itself as both output and delegate, which is why its lifetime matters
    // to the stream.
    EXPECT_EQ(stream().output, recorder.get());
    EXPECT_EQ(stream().delegate, recorder.get());
    EXPECT_EQ(stream().startCalls, 1);
    EXPECT_TRUE(recorder->meter().snapshot().active);

    // 100 x 480 = 48000 frames; the sample count checked after stopping is twice that, 96000, as
    // it covers both channels.
    deliver(100);
    EXPECT_EQ(readStats().frames, 48000);
    EXPECT_EQ(recorder->meter().snapshot().frames, 48000);
    EXPECT_EQ(stagingFiles().size(), 1u);

    const StopResult result = stop();
    EXPECT_EQ(stream().stopCalls, 1);
    // The service keeps its record of a stream after the stream is destroyed, so it can still be
    // inspected.
    EXPECT_TRUE(stream().destroyed);
    ASSERT_TRUE(result.stats);
    EXPECT_EQ(result.stats->frames, 48000);
    EXPECT_EQ(result.stats->samples, 96000);
    EXPECT_FALSE(result.message);
    EXPECT_EQ(framesIn(destination), 48000);
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_FALSE(recorder->meter().snapshot().active);
    EXPECT_TRUE(failures.empty());
}

TEST_F(BrowserRecorderTest, ReadsTheBundleIdentifierAtEachStart) {
    service.content.applications = {firefox(3, 12), FakeCaptureService::application("mpv", 5)};
    // An explicit identifier may name a program that is no browser, and it wins over a Firefox
    // that is already playing.
    bundleIdentifier = "mpv";
    ASSERT_FALSE(start(destination));
    ASSERT_EQ(stream().filter.applications.size(), 1u);
    EXPECT_EQ(stream().filter.applications[0].clientIndex, 5u);
    EXPECT_EQ(stream().filter.rules, (std::vector<CaptureSourceRule>{{CaptureSourceRule::Kind::Identifier, "mpv"}}));
    EXPECT_EQ(recorder->sourceName(), "mpv");
    EXPECT_FALSE(recorder->automaticSource());
    stop();

    // This identifier is treated as no choice at all: the recorder takes Firefox, client 3, rather
    // than looking for a program of that name.
    bundleIdentifier = "com.apple.Safari";
    ASSERT_FALSE(start(dir / "second.caf"));
    ASSERT_EQ(stream().filter.applications.size(), 1u);
    EXPECT_EQ(stream().filter.applications[0].clientIndex, 3u);
}

TEST_F(BrowserRecorderTest, ABrowserWithoutAudioClientIsWaitedFor) {
    service.content.applications.clear();
    service.content.processes = {process(40, {"chromium"})};
    ASSERT_FALSE(start(destination));
    // The start succeeds with no application to capture; the rule is what lets a later client
    // match. With a single candidate there is no need to lock to the first source.
    EXPECT_TRUE(stream().filter.applications.empty());
    EXPECT_EQ(stream().filter.rules, (std::vector<CaptureSourceRule>{{CaptureSourceRule::Kind::Browser, "chromium"}}));
    EXPECT_FALSE(stream().filter.lockToFirstSource);
    EXPECT_EQ(recorder->sourceName(), "Chromium");

    // Playback that starts later is written from then on.
    deliver(10);
    EXPECT_EQ(readStats().frames, 4800);
}

TEST_F(BrowserRecorderTest, WithSeveralBrowsersWaitingTheFirstThatPlaysNamesTheRecording) {
    service.content.applications.clear();
    service.content.processes = {process(40, {"chromium"}), process(41, {"firefox-esr"})};
    int changes = 0;
    recorder->onSourceChange = [&] { ++changes; };
    ASSERT_FALSE(start(destination));
    EXPECT_TRUE(stream().filter.lockToFirstSource);
    EXPECT_EQ(stream().filter.rules.size(), 2u);
    // With two candidates there is no name until one of them plays.
    EXPECT_FALSE(recorder->sourceName());

    stream().attach(firefox(9, 50));
    settle();
    EXPECT_EQ(recorder->sourceName(), "Firefox");
    // Firefox has already taken the recording, so this client must change neither the name nor the
    // change count.
    stream().attach(FakeCaptureService::client({"", "chromium", "Chromium", ""}, 10, 51));
    settle();
    EXPECT_EQ(recorder->sourceName(), "Firefox");
    EXPECT_EQ(changes, 1);

    // Without at least one buffer, stop() would give a message and no statistics.
    deliver(1);
    const StopResult result = stop();
    ASSERT_TRUE(result.stats);
}

// ---- Failed starts ----

struct StartFailureCase {
    // Becomes part of the test's name, so it must be unique and limited to letters, digits and
    // underscores.
    const char* name;
    std::function<void(FakeCaptureService&)> arrange;
    AudioExportFormat format;
    // The expected failure: its text, and for a service error its domain and code.
    std::string message;
    // Also decides the expected type: a value means a PlatformError, none means a RecorderError.
    std::optional<std::pair<std::string, long>> platform;
};

class BrowserRecorderStartFailure : public BrowserRecorderTest,
                                    public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(BrowserRecorderStartFailure, EndsWithTheErrorAndLeavesNothingBehind) {
    const StartFailureCase& c = GetParam();
    c.arrange(service);
    const std::exception_ptr error = start(destination, c.format);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        // Guards the dereferences below, since a row without a domain and code expects the other
        // exception type.
        ASSERT_TRUE(c.platform) << "unexpected service error " << e.what();
        EXPECT_EQ(e.domain(), c.platform->first);
        EXPECT_EQ(e.code(), c.platform->second);
        EXPECT_EQ(e.what(), c.message);
    } catch (const RecorderError& e) {
        EXPECT_FALSE(c.platform);
        EXPECT_EQ(e.what(), c.message);
    }

    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(recorder->meter().snapshot().active);
    // Rows that fail before a stream is made have no records, and the loop then passes without
    // checking anything.
    for (const auto& record : service.streams) EXPECT_TRUE(record->destroyed);
    // After a failed start the recorder must behave as if idle: zero frames, and a stop that
    // completes with neither statistics nor a message.
    EXPECT_EQ(readStats().frames, 0);
    const StopResult result = stop();
    EXPECT_FALSE(result.stats);
    EXPECT_FALSE(result.message);
}

// Two errors with different domains and codes show that the recorder passes the service's error on
// unchanged.
const PlatformError kRefused(kCaptureErrorDomain, kCaptureAccessDeclined, "The audio server refused access.");
const PlatformError kBroken("capture", 5, "The capture stream could not be set up.");

INSTANTIATE_TEST_SUITE_P(
    Rows, BrowserRecorderStartFailure,
    ::testing::Values(
        StartFailureCase{"UnsupportedBitrate", [](FakeCaptureService&) {}, AudioExportFormat::aac(1234),
                         "Unsupported AAC bitrate.", std::nullopt},
        StartFailureCase{"PermissionRefused", [](FakeCaptureService& s) { s.contentError = kRefused; },
                         AudioExportFormat::wav(), kRefused.what(),
                         std::pair<std::string, long>{kCaptureErrorDomain, kCaptureAccessDeclined}},
        StartFailureCase{"BrowserNotRunning", [](FakeCaptureService& s) { s.content.applications.clear(); },
                         AudioExportFormat::wav(), kNoBrowser, std::nullopt},
        StartFailureCase{"OnlyAProgramThatIsNoBrowser",
                         [](FakeCaptureService& s) {
                             // The name merely begins with "firefox", so matching by prefix would
                             // wrongly accept it, both as an audio client and as a process.
                             s.content.applications = {FakeCaptureService::application("firefox-devtools-helper", 2)};
                             s.content.processes = {process(7, {"firefox-devtools-helper"})};
                         },
                         AudioExportFormat::wav(), kNoBrowser, std::nullopt},
        StartFailureCase{"NoSoundOutput", [](FakeCaptureService& s) { s.content.outputs.clear(); },
                         AudioExportFormat::wav(), kNoBrowser, std::nullopt},
        StartFailureCase{"OldMacOSDefaultMeansAutomatic",
                         [](FakeCaptureService& s) {
                             s.content.applications = {FakeCaptureService::application("com.apple.Safari", 2)};
                         },
                         AudioExportFormat::wav(), kNoBrowser, std::nullopt},
        StartFailureCase{"OutputRegistrationFails", [](FakeCaptureService& s) { s.addOutputError = kBroken; },
                         AudioExportFormat::wav(), kBroken.what(), std::pair<std::string, long>{"capture", 5}},
        StartFailureCase{"CaptureStartFails", [](FakeCaptureService& s) { s.startError = kRefused; },
                         AudioExportFormat::wav(), kRefused.what(),
                         std::pair<std::string, long>{kCaptureErrorDomain, kCaptureAccessDeclined}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BrowserRecorderTest, UnsupportedBitrateAsksTheServiceNothing) {
    ASSERT_TRUE(start(destination, AudioExportFormat::mp3(1)));
    // The format is checked before the service is asked for its content, so a bad bitrate fails
    // without a query.
    EXPECT_EQ(service.contentQueries, 0);
}

TEST_F(BrowserRecorderTest, AFailedCaptureStartDeletesAudioAlreadyStaged) {
    service.startError = kRefused;
    // Held completions let the test act between the steps of a start. The first release answers
    // the content query, after which the recorder starts the stream and that completion is held in
    // turn.
    service.holdCompletions = true;
    bool called = false;
    recorder->start(destination, AudioExportFormat::wav(),
                    [&](std::exception_ptr error) { called = error != nullptr; });
    service.releaseCompletions();  // the content query
    settle();
    ASSERT_EQ(service.heldCompletions.size(), 1u);  // the capture start
    // Audio arrives before the service reports the failure.
    stream().running = true;
    // Five buffers create a staging file while the start is still undecided; the failure must then
    // remove it.
    deliver(5);
    EXPECT_EQ(stagingFiles().size(), 1u);

    service.releaseCompletions();
    settle();
    EXPECT_TRUE(called);
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_TRUE(stream().destroyed);
    EXPECT_FALSE(recorder->meter().snapshot().active);
    EXPECT_EQ(readStats().frames, 0);
}

// ---- While recording and stopping ----

TEST_F(BrowserRecorderTest, WriteFailureAfterTenSecondsKeepsThoseTenSeconds) {
    ASSERT_FALSE(start(destination));
    // 1000 x 480 = 480000 frames, or ten seconds at 48000 Hz.
    deliver(1000);

    SampleBuffer unreadable = tenMilliseconds();
    unreadable.setAudioBufferListStatus(SampleBuffer::kArrayTooSmallStatus);
    stream().deliver(unreadable);
    // A second bad buffer checks that only the first failure is reported.
    stream().deliver(unreadable);
    // These buffers are readable, yet the count must stay at 480000 rather than reach 504000.
    deliver(50);  // ignored from now on

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(errorDescription(failures[0]), "Cannot read audio buffer (-12737).");
    EXPECT_EQ(readStats().frames, 480000);

    const StopResult result = stop();
    ASSERT_TRUE(result.stats);
    EXPECT_EQ(result.stats->frames, 480000);
    EXPECT_DOUBLE_EQ(result.stats->duration(), 10.0);
    // The write error comes back as the stop message beside the statistics, because the audio
    // before it was saved.
    EXPECT_EQ(result.message, "Cannot read audio buffer (-12737).");
    EXPECT_EQ(framesIn(destination), 480000);
    EXPECT_EQ(failures.size(), 1u);

    // The next recording starts clean.
    ASSERT_FALSE(start(dir / "next.caf"));
    deliver(10);
    const StopResult next = stop();
    ASSERT_TRUE(next.stats);
    EXPECT_EQ(next.stats->frames, 4800);
    EXPECT_FALSE(next.message);
}

TEST_F(BrowserRecorderTest, StopWithoutAudioGivesTheWritersMessage) {
    ASSERT_FALSE(start(destination));
    const StopResult result = stop();
    EXPECT_FALSE(result.stats);
    EXPECT_EQ(result.message, kNoAudio);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(BrowserRecorderTest, SavingFailureGivesNoStatisticsAndNamesTheStagingFile) {
    // The existing file does not prevent the start; the conflict shows when stop() tries to save.
    testing::writeTextFile(destination, "existing");
    ASSERT_FALSE(start(destination));
    deliver(10);
    const StopResult result = stop();
    EXPECT_FALSE(result.stats);
    ASSERT_TRUE(result.message);
    // Finding the text at position 0 makes this a prefix check, leaving the system's own reason in
    // the middle free to vary.
    EXPECT_EQ(result.message->rfind("Could not save: ", 0), 0u) << *result.message;
    ASSERT_EQ(stagingFiles().size(), 1u);
    EXPECT_NE(result.message->find(". Recoverable recording: " + stagingFiles()[0].string()), std::string::npos);
}

TEST_F(BrowserRecorderTest, StatisticsSnapshotWithNothingRunning) {
    const AudioStats stats = readStats();
    EXPECT_EQ(stats.frames, 0);
    // The rate is set even with no recording, so a duration computed from these statistics would
    // not divide by zero.
    EXPECT_EQ(stats.sampleRate, 48000.0);
    EXPECT_EQ(stats.peak, 0);
    EXPECT_EQ(stats.sumSquares, 0);
    EXPECT_EQ(stats.samples, 0);

    const StopResult result = stop();
    EXPECT_FALSE(result.stats);
    EXPECT_FALSE(result.message);
}

struct StopMessageCase {
    const char* name;
    bool stopFails;
    bool writeFails;
    std::optional<std::string> message;
};

class BrowserRecorderStopMessage : public BrowserRecorderTest, public ::testing::WithParamInterface<StopMessageCase> {};

TEST_P(BrowserRecorderStopMessage, StillSavesTheRecording) {
    const StopMessageCase& c = GetParam();
    if (c.stopFails) service.stopError = PlatformError("capture", 9, "The stream did not stop cleanly.");
    ASSERT_FALSE(start(destination));
    deliver(20);
    if (c.writeFails) {
        // The first 20 buffers fixed the format at 48000 Hz. This one is refused and its 480
        // frames are not counted, leaving 20 x 480 = 9600.
        stream().deliver(tenMilliseconds(44100));
        settle();
    }
    const StopResult result = stop();
    ASSERT_TRUE(result.stats);
    EXPECT_EQ(result.stats->frames, 9600);
    // Both sides are optionals, so the clean case passes only when there is no message.
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(framesIn(destination), 9600);
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, BrowserRecorderStopMessage,
    ::testing::Values(StopMessageCase{"Clean", false, false, std::nullopt},
                      StopMessageCase{"StopFails", true, false, "The stream did not stop cleanly."},
                      StopMessageCase{"WriteErrorWins", true, true,
                                      "The source audio format changed; stop and start a new recording."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BrowserRecorderTest, StreamStoppingByItselfReportsOnTheMainThread) {
    ASSERT_FALSE(start(destination));
    deliver(10);
    const auto mainThread = std::this_thread::get_id();
    std::thread::id failureThread;
    // Replaces the fixture's callback, so it has to collect the error as well as note the thread.
    recorder->onFailure = [&](std::exception_ptr error) {
        failures.push_back(error);
        failureThread = std::this_thread::get_id();
    };
    std::thread service_thread(
        [&] { stream().stopByItself(PlatformError("capture", 2, "The audio server went away.")); });
    service_thread.join();
    // The join orders this read after the service thread's work. An empty list shows that the
    // error was queued for the main loop and not reported from that thread.
    EXPECT_TRUE(failures.empty());
    settle();

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failureThread, mainThread);
    try {
        std::rethrow_exception(failures[0]);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "capture");
        EXPECT_EQ(e.code(), 2);
        EXPECT_STREQ(e.what(), "The audio server went away.");
    }
    // A stream that ended by itself still needs stop() to save its audio: 10 x 480 = 4800 frames.
    const StopResult result = stop();
    ASSERT_TRUE(result.stats);
    EXPECT_EQ(result.stats->frames, 4800);
}

TEST_F(BrowserRecorderTest, CompletionsForAGoneRecorderAreDropped) {
    service.holdCompletions = true;
    bool called = false;
    recorder->start(destination, AudioExportFormat::wav(), [&](std::exception_ptr) { called = true; });
    // Destroyed while the content query is unanswered, so the answer released next must find the
    // recorder gone and do nothing.
    recorder.reset();
    service.releaseCompletions();
    // settle() cannot be used here, because it reaches the capture queue through the recorder,
    // which is now null.
    loop.runUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_TRUE(stagingFiles().empty());
}

}  // namespace
}  // namespace karvona
