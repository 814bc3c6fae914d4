// The capture service against real, private sound servers started by each
// test: PulseAudio, and PipeWire with pipewire-pulse where it is installed.

#include "platform/pulse_capture.h"

#include <gtest/gtest.h>
#include <pulse/proplist.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>

#include "audio/sample_buffer.h"
#include "common/application_id.h"
#include "common/json_helpers.h"
#include "common/serial_queue.h"
#include "platform/pulse_capture_clients.h"
#include "pulse_test_server.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::PrivateSoundServer;
using testing::SoundServerKind;
using testing::TonePlayer;
using testing::waitFor;

constexpr const char* kTargetID = "org.example.TonePlayer";
constexpr const char* kOtherID = "org.karvona.test.other";
constexpr double kRate = 48000;
// Positions and lengths in these tests are counted in frames at 48 kHz, so kSecond / 4 is 12000
// frames, or 250 ms.
constexpr std::int64_t kSecond = 48000;
// Tone levels: present is well above, absent well below.
constexpr double kPresent = 0.2;
constexpr double kAbsent = 0.01;

// Amplitude of the `hz` component of a signal (Hann-windowed Goertzel).
double toneAmplitude(const std::vector<float>& samples, double hz) {
    // The window below divides by size - 1, so a single sample would give 0 / 0 and an empty
    // signal would wrap the unsigned subtraction. Returning 0 makes a poll that runs before any
    // audio has arrived read as "tone absent" and try again.
    if (samples.size() < 2) return 0;
    // For 440 Hz this is 2 * cos(0.0576), about 1.9967. The recurrence below needs no other
    // trigonometry for the tone itself, and hz need not fall on a whole DFT bin.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    const double last = static_cast<double>(samples.size() - 1);
    double s1 = 0, s2 = 0, weights = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        // The weight falls to 0 at both ends of the signal, which keeps a strong neighbouring tone
        // from leaking into this one. Without it a 1000 Hz tone could push the 440 Hz reading
        // above kAbsent, or the reverse.
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / last);
        const double s = samples[n] * hann + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
        weights += hann;
    }
    // This is the squared magnitude of the windowed component. Rounding can leave it slightly
    // below zero for a silent signal, hence the max before the square root.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A sine of amplitude A gives a magnitude of A * weights / 2, so this scaling returns A
    // itself: a tone played at 0.5 reads close to 0.5, whatever the window length. The thresholds
    // in the tests rely on that.
    return 2 * std::sqrt(std::max(0.0, power)) / weights;
}

// An empty signal has peak 0 and would pass for silence, so the tests wait until the frames of the
// stretch exist before they check that it is quiet.
float peak(const std::vector<float>& samples) {
    float largest = 0;
    for (float sample : samples) largest = std::max(largest, std::fabs(sample));
    return largest;
}

// What the recorder would see: every buffer, checked for shape and kept.
class Recording : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    // Buffers are delivered through the sample queue while the test thread polls the getters, so
    // each access to the members goes through mutex_. The mutex is not recursive: a method that
    // holds it must not call another getter.
    void didOutputSampleBuffer(const SampleBuffer& buffer) override {
        std::lock_guard lock(mutex_);
        // Counted before the checks, so buffers() includes malformed buffers, whereas frames()
        // grows by well-formed ones alone.
        ++buffers_;
        SampleBuffer::AudioBufferList list;
        // The order of the conditions matters: the list is filled by getAudioBufferList, which is
        // reached once the buffer is known to be valid, ready and in 48 kHz stereo, and its
        // channels are counted after that call has returned 0.
        if (!buffer.isValid() || !buffer.dataIsReady() ||
            buffer.formatDescription() != AudioFormat::standard(48000, 2) || buffer.getAudioBufferList(2, list) != 0 ||
            list.channels.size() != 2) {
            ++malformed_;
            return;
        }
        // At 48 kHz 480 frames are 10 ms and 960 are 20 ms. A buffer outside that range is counted
        // but its samples are still kept, so the timeline has no gap.
        if (list.frames < 480 || list.frames > 960) ++outOfRange_;
        left_.insert(left_.end(), list.channels[0], list.channels[0] + list.frames);
        right_.insert(right_.end(), list.channels[1], list.channels[1] + list.frames);
    }

    void didStopWithError(const PlatformError& error) override {
        std::lock_guard lock(mutex_);
        stopError_ = error;
    }

    void didAttachApplication(const CaptureApplication& application) override {
        std::lock_guard lock(mutex_);
        attached_.push_back(application);
    }
    std::vector<CaptureApplication> attached() const {
        std::lock_guard lock(mutex_);
        return attached_;
    }

    std::int64_t frames() const {
        std::lock_guard lock(mutex_);
        // Both channels grow by the same number of samples under one lock, so the length of the
        // left one is the number of frames.
        return static_cast<std::int64_t>(left_.size());
    }
    int buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    int malformed() const {
        std::lock_guard lock(mutex_);
        return malformed_;
    }
    int outOfRange() const {
        std::lock_guard lock(mutex_);
        return outOfRange_;
    }
    std::optional<PlatformError> stopError() const {
        std::lock_guard lock(mutex_);
        return stopError_;
    }
    // Left and right channels of a stretch, one after the other.
    std::vector<float> both(std::int64_t from, std::int64_t count) const {
        std::lock_guard lock(mutex_);
        std::vector<float> samples;
        // Both ends are clamped to what has been recorded, so a range that reaches outside gives
        // fewer samples instead of failing. With 5000 frames recorded, from = -7000 and count =
        // 12000 give frames 0 to 5000.
        const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(from, 0, left_.size()));
        const auto last = static_cast<std::size_t>(std::clamp<std::int64_t>(from + count, 0, left_.size()));
        // Tone checks on the joined result cross a seam between the channels. The usual 24000
        // frames hold 220 whole cycles of 440 Hz and 500 of 1000 Hz, so when both channels carry
        // the same tone its phase runs on across the seam. A length that cuts a cycle would
        // disturb the reading.
        samples.insert(samples.end(), left_.begin() + first, left_.begin() + last);
        samples.insert(samples.end(), right_.begin() + first, right_.begin() + last);
        return samples;
    }
    std::vector<float> left(std::int64_t from, std::int64_t count) const {
        std::vector<float> samples = both(from, count);
        // The two halves from both() are equally long even after clamping, so keeping the first
        // half leaves exactly the left channel.
        samples.resize(samples.size() / 2);
        return samples;
    }
    // The lock is taken once for the length and again for the samples, so audio may arrive in
    // between; the stretch then ends a little before the newest frame. Early in a recording the
    // start is negative and the result is shorter than count.
    std::vector<float> tail(std::int64_t count) const { return left(frames() - count, count); }
    // The first frame at or after `from` louder than `level`.
    std::optional<std::int64_t> firstLoud(std::int64_t from, float level = 0.05f) const {
        std::lock_guard lock(mutex_);
        // A negative start counts as 0, and just the left channel is searched. A tone starts near
        // zero, so the frame found can lie a few samples after the true beginning.
        for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(0, from)); i < left_.size(); ++i) {
            if (std::fabs(left_[i]) > level) return static_cast<std::int64_t>(i);
        }
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> left_, right_;
    int buffers_ = 0;
    int malformed_ = 0;
    int outOfRange_ = 0;
    std::optional<PlatformError> stopError_;
    std::vector<CaptureApplication> attached_;
};

// Turns the callback of the service into a blocking call. The callback fulfils a promise from
// whichever thread it runs on, and the test thread waits on the future.
std::variant<ShareableContent, PlatformError> listContent(CaptureService& service) {
    std::promise<std::variant<ShareableContent, PlatformError>> answer;
    auto future = answer.get_future();
    service.getShareableContent(
        [&](std::variant<ShareableContent, PlatformError> result) { answer.set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // An unanswered request comes back as an error, so the calling test fails with a message
        // instead of hanging.
        return PlatformError("test", 0, "no answer");
    }
    return future.get();
}

// Does for start and stop what listContent does for listings: `call` receives the completion to
// pass on, and the test thread blocks until it runs. An empty result means success, which is why
// callers assert that it is false.
std::optional<PlatformError> await(const std::function<void(CaptureCompletion)>& call) {
    std::promise<std::optional<PlatformError>> answer;
    auto future = answer.get_future();
    call([&](std::optional<PlatformError> error) { answer.set_value(std::move(error)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return PlatformError("test", 0, "no answer");
    }
    return future.get();
}

// Several entries can share an identifier, for instance two processes of one program, so all
// matches are returned and callers check the count where it matters.
std::vector<CaptureApplication> withIdentifier(const ShareableContent& content, const std::string& identifier) {
    std::vector<CaptureApplication> found;
    for (const CaptureApplication& application : content.applications) {
        if (application.bundleIdentifier == identifier) found.push_back(application);
    }
    return found;
}

class PulseCaptureTest : public ::testing::TestWithParam<SoundServerKind> {
protected:
    // Runs for each server kind. A skip here leaves the pointers null, and TearDown, which
    // googletest still calls, then resets nothing.
    void SetUp() override {
        if (auto missing = testing::soundServerMissing(GetParam())) {
            GTEST_SKIP() << testing::kindName(GetParam()) << " cannot run here: " << *missing;
        }
        server = std::make_unique<PrivateSoundServer>(GetParam());
        // A quiet stream keeps the sink running at a short latency, as a
        // desktop's sink usually is.
        keepAlive = std::make_unique<TonePlayer>(*server, "org.karvona.test.keepalive");
        keepAlive->play("quiet", 0, 0, 20);
        ASSERT_TRUE(waitFor(
            [&] {
                // No value, or 50 ms and more, keeps the poll going for up to 30 seconds; the
                // server's logs go into the failure message.
                auto latency = server->sinkLatencySeconds();
                return latency && *latency < 0.05;
            },
            30))
            << server->logs();
        // The server string points the service at this test's private server, so the sound server
        // of the user's desktop plays no part.
        service = std::make_unique<PulseCaptureService>(PulseCaptureService::Options{server->serverString()});
    }

    // A failed listing is recorded as a failure without ending the test, because a function that
    // returns a value cannot use the fatal assertions. The result is then empty, and callers stop
    // by asserting that it has outputs.
    ShareableContent content() {
        auto result = listContent(*service);
        if (auto* error = std::get_if<PlatformError>(&result)) {
            ADD_FAILURE() << "listing failed: " << error->what();
            return {};
        }
        return std::get<ShareableContent>(result);
    }

    // Starts recording the target applications, as the recorder does.
    void startRecording() {
        // A fatal assertion in this helper leaves the helper and not the test that called it; the
        // test then fails in its own waits for audio.
        ShareableContent listed = content();
        ASSERT_FALSE(listed.outputs.empty());
        CaptureContentFilter filter;
        // The filter is a snapshot of the clients connected now, so a test has to create its
        // target player before calling this.
        filter.applications = withIdentifier(listed, kTargetID);
        ASSERT_FALSE(filter.applications.empty());
        CaptureConfiguration configuration;
        configuration.excludesCurrentProcessAudio = true;
        // The recording is passed both as the delegate, for errors and attached applications, and
        // as the output below. The output is added before the start so that the first buffers have
        // somewhere to go.
        stream = service->makeStream(filter, configuration, recording);
        stream->addStreamOutput(recording, sampleQueue);
        auto error = await([&](CaptureCompletion done) { stream->startCapture(std::move(done)); });
        // The message is evaluated only when the assertion fails, that is when `error` holds a
        // value, so dereferencing it here is valid.
        ASSERT_FALSE(error) << error->what();
    }

    // Starts a capture of whatever the rules let in, nothing listed.
    void startWithRules(std::vector<CaptureSourceRule> rules, bool lockToFirst = false) {
        // The listing serves just to show that the server has an output. Its applications are not
        // put into the filter, so whatever is recorded got in through a rule.
        ShareableContent listed = content();
        ASSERT_FALSE(listed.outputs.empty());
        CaptureContentFilter filter;
        filter.rules = std::move(rules);
        filter.lockToFirstSource = lockToFirst;
        CaptureConfiguration configuration;
        stream = service->makeStream(filter, configuration, recording);
        stream->addStreamOutput(recording, sampleQueue);
        auto error = await([&](CaptureCompletion done) { stream->startCapture(std::move(done)); });
        ASSERT_FALSE(error) << error->what();
    }

    // The first loud frame from `from` on, waiting for it.
    std::int64_t waitForLoud(std::int64_t from = 0) {
        std::optional<std::int64_t> loud;
        // The predicate stores what it finds, so the frame from the successful poll is the one
        // returned. On a timeout the failure is recorded and `from` is ignored: the result is 0.
        EXPECT_TRUE(waitFor([&] { return (loud = recording.firstLoud(from)).has_value(); }))
            << "no audio arrived; " << recording.frames() << " frames";
        return loud.value_or(0);
    }

    // `frames` is a position counted from the start of the recording, not a number of further
    // frames, so callers add to an earlier position: waitForFrames(loud + kSecond).
    bool waitForFrames(std::int64_t frames) {
        return waitFor([&] { return recording.frames() >= frames; });
    }

    // Record streams of this process on the server, as (source, sink-input).
    std::vector<std::int64_t> ourRecordSources() const {
        std::vector<std::int64_t> sources;
        for (const Json& output : server->list("source-outputs")) {
            const Json* properties = objectMember(output, "properties");
            // Process ids are strings in the property list, so ours is compared as text. Record
            // streams without properties or of other processes are passed over.
            if (!properties || properties->value("application.process.id", "") != std::to_string(getpid())) continue;
            sources.push_back(output.value("source", std::int64_t{-1}));
        }
        return sources;
    }

    std::int64_t sourceIndex(const std::string& name) const {
        for (const Json& source : server->list("sources")) {
            if (source.value("name", "") == name) return source.value("index", std::int64_t{-1});
        }
        // A missing source gives -2, while ourRecordSources gives -1 for a stream that names no
        // source. The two therefore cannot compare equal by accident, and both fail a check for >=
        // 0.
        return -2;
    }

    // The users go before what they use: the stream, then the service, then the players and the
    // server. Ending the server first would look like a lost connection to a stream still running.
    // The resets also mean that the stream and the service are gone before the recording and the
    // sample queue are destroyed.
    void TearDown() override {
        stream.reset();
        service.reset();
        keepAlive.reset();
        server.reset();
    }

    std::unique_ptr<PrivateSoundServer> server;
    std::unique_ptr<TonePlayer> keepAlive;
    std::unique_ptr<PulseCaptureService> service;
    Recording recording;
    SerialQueue sampleQueue{"karvona-audio"};
    std::unique_ptr<CaptureStream> stream;
};

TEST_P(PulseCaptureTest, ListsTheServersClientsAndSinksButNotThisProgramOrItsChildren) {
    // An unrelated client is connected first, so the empty result for the target's identifier
    // below comes from a listing with something in it.
    TonePlayer other(*server, kOtherID);
    ShareableContent before = content();
    EXPECT_TRUE(withIdentifier(before, kTargetID).empty()) << "no matching client yet";

    // The child carries the same identifier as the detached target but remains a descendant of
    // this process. One match, with the target's process id, therefore shows that the child was
    // left out because of its ancestry.
    TonePlayer child(*server, kTargetID, /*detached=*/false);
    TonePlayer unnamed(*server, "");
    TonePlayer target(*server, kTargetID);
    ShareableContent listed = content();

    auto targets = withIdentifier(listed, kTargetID);
    ASSERT_EQ(targets.size(), 1u) << "the child of the test process counts as this program";
    EXPECT_EQ(targets[0].processID, target.pid());
    auto byProgram = withIdentifier(listed, TonePlayer::program().filename().string());
    ASSERT_EQ(byProgram.size(), 1u) << "a client without application.id is known by its program";
    EXPECT_EQ(byProgram[0].processID, unnamed.pid());
    for (const CaptureApplication& application : listed.applications) {
        EXPECT_NE(application.processID, std::optional<std::int64_t>(getpid())) << application.bundleIdentifier;
        EXPECT_NE(application.processID, std::optional<std::int64_t>(child.pid())) << application.bundleIdentifier;
    }
    ASSERT_FALSE(listed.outputs.empty());
    EXPECT_TRUE(std::any_of(listed.outputs.begin(), listed.outputs.end(),
                            [&](const SoundOutput& output) { return !output.name.empty(); }));
}

TEST_P(PulseCaptureTest, ThisProgramsOwnPlaybackIsNeverRecordedEvenWhenTheFilterNamesIt) {
    TonePlayer child(*server, kTargetID, /*detached=*/false);
    child.play("own", 440, 0.5);
    std::optional<std::uint32_t> clientIndex;
    // The service leaves the child out of its listing, so its client index has to be read from the
    // server itself.
    for (const Json& client : server->list("clients")) {
        const Json* properties = objectMember(client, "properties");
        if (properties && properties->value("application.process.id", "") == std::to_string(child.pid())) {
            clientIndex = static_cast<std::uint32_t>(client.value("index", 0));
        }
    }
    ASSERT_TRUE(clientIndex);
    ShareableContent listed = content();
    ASSERT_FALSE(listed.outputs.empty());
    CaptureContentFilter filter;
    // Built by hand as a listing would have described it, with the right client index, process and
    // identifier. The filter names the child in every way it can, and the exclusion still has to
    // win.
    CaptureApplication own;
    own.bundleIdentifier = kTargetID;
    own.clientIndex = *clientIndex;
    own.processID = child.pid();
    filter.applications = {own};
    // A rule that names it does not let it in either.
    filter.rules = {{CaptureSourceRule::Kind::Identifier, kTargetID}};
    CaptureConfiguration configuration;
    configuration.excludesCurrentProcessAudio = true;
    stream = service->makeStream(filter, configuration, recording);
    stream->addStreamOutput(recording, sampleQueue);
    ASSERT_FALSE(await([&](CaptureCompletion done) { stream->startCapture(std::move(done)); }));

    // Silence is delivered even with no source attached. Waiting for a full second of it makes the
    // peak check below look at real frames.
    ASSERT_TRUE(waitForFrames(kSecond));
    EXPECT_LT(peak(recording.both(0, kSecond)), 1e-4f);
    EXPECT_TRUE(ourRecordSources().empty());
}

TEST_P(PulseCaptureTest, RecordsTheTargetsPlaybackAndNeitherOtherClientsNorTheMicrophone) {
    TonePlayer target(*server, kTargetID);
    TonePlayer other(*server, kOtherID);
    target.play("a", 440, 0.5);
    other.play("b", 1000, 0.5);
    startRecording();

    const std::int64_t loud = waitForLoud();
    ASSERT_TRUE(waitForFrames(loud + kSecond));
    // The window covers frames loud + 12000 to loud + 36000, inside the 48000 waited for. Skipping
    // the first quarter second keeps the onset of the tone out of the measurement.
    const auto window = recording.both(loud + kSecond / 4, kSecond / 2);
    // The tone is played at 0.5 and the limit is 0.4, so this also catches a recording that is
    // badly attenuated or has gaps, not just a missing one.
    EXPECT_GT(toneAmplitude(window, 440), 0.4);
    EXPECT_LT(toneAmplitude(window, 1000), kAbsent);
    EXPECT_LT(toneAmplitude(window, PrivateSoundServer::kMicrophoneHz), kAbsent);
    EXPECT_EQ(recording.malformed(), 0);
    EXPECT_EQ(recording.outOfRange(), 0) << "buffers of 10 to 20 ms";
    const auto microphone = sourceIndex(PrivateSoundServer::kMicrophone);
    for (std::int64_t source : ourRecordSources()) EXPECT_NE(source, microphone);

    // Nothing arrives once the stop has completed.
    auto error = await([&](CaptureCompletion done) { stream->stopCapture(std::move(done)); });
    EXPECT_FALSE(error);
    // Runs an empty task behind everything already queued, so buffers handed over before the stop
    // completed are counted before the number is noted.
    sampleQueue.sync([] {});
    const int delivered = recording.buffers();
    EXPECT_TRUE(waitFor([&] { return ourRecordSources().empty(); })) << "record streams left on the server";
    // Drained again once the server has no record stream of ours: a buffer that slipped in after
    // the stop would by now have raised the count.
    sampleQueue.sync([] {});
    EXPECT_EQ(recording.buffers(), delivered);
}

TEST_P(PulseCaptureTest, StreamsOpenedDuringTheRecordingJoinTheMix) {
    TonePlayer target(*server, kTargetID);
    target.play("a", 440, 0.5);
    startRecording();
    const std::int64_t loud = waitForLoud();
    ASSERT_TRUE(waitForFrames(loud + kSecond / 4));

    // In 12000 frames a Hann window separates tones more than about 8 Hz apart, far less than the
    // 220 Hz between the tones used here.
    const std::int64_t window = kSecond / 4;
    // Polls because a new tone fills the tail gradually. It is played at 0.3, so kPresent is
    // passed before the whole window contains it.
    const auto heardInTail = [&](double hz) {
        return waitFor([&] { return toneAmplitude(recording.tail(window), hz) > kPresent; });
    };
    target.play("b", 660, 0.3);
    EXPECT_TRUE(heardInTail(660)) << "a second stream of the same client";
    // The filter was made from the clients listed at the start, and this connection is a new
    // client that was not among them.
    target.playOnNewConnection("c", 880, 0.3);
    EXPECT_TRUE(heardInTail(880)) << "a stream of the same process on a new connection";

    // One snapshot is checked for all three tones, which shows that the streams are mixed and that
    // a later one does not replace an earlier one.
    const auto mix = recording.tail(window);
    EXPECT_GT(toneAmplitude(mix, 440), 0.4);
    EXPECT_GT(toneAmplitude(mix, 660), kPresent);
    EXPECT_GT(toneAmplitude(mix, 880), kPresent);
    EXPECT_LT(toneAmplitude(mix, PrivateSoundServer::kMicrophoneHz), kAbsent);
    EXPECT_EQ(recording.outOfRange(), 0);
}

TEST_P(PulseCaptureTest, ListsEachClientsNamesWhetherItPlaysAndTheProcessesWithoutClients) {
    // With an empty application id the identifier falls back to the process binary, so this client
    // is looked up below as "chromium".
    TonePlayer chromium(*server, "", true, testing::namedAs(testing::kChromiumClient));
    const std::uint32_t stream = chromium.play("a", 440, 0.2);
    TonePlayer firefox(*server, "", true, testing::namedAs(testing::kFlatpakFirefoxClient));
    // A running process with no connection to the sound server, so it can turn up among the
    // processes but not among the applications.
    testing::StandInProcess standIn(server->root() / "bin", "librewolf");

    const ShareableContent listed = content();
    // Returns a pointer into `listed`, which is const and outlives the uses below; null when no
    // client has the identifier.
    auto client = [&](const std::string& identifier) -> const CaptureApplication* {
        for (const CaptureApplication& application : listed.applications)
            if (application.bundleIdentifier == identifier) return &application;
        return nullptr;
    };
    const CaptureApplication* playing = client("chromium");
    ASSERT_TRUE(playing);
    EXPECT_EQ(playing->names.applicationName, "Chromium");
    EXPECT_EQ(playing->names.processBinary, "chromium");
    EXPECT_EQ(playing->iconName, "chromium-browser");
    EXPECT_TRUE(playing->playing);
    // The index returned by play() is the server's number for the stream, so the listing must
    // report that same number.
    EXPECT_EQ(playing->newestStream, stream);
    const CaptureApplication* quiet = client("org.mozilla.firefox");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->names.processBinary, "firefox");
    EXPECT_FALSE(quiet->playing);
    EXPECT_FALSE(quiet->newestStream);

    EXPECT_TRUE(std::any_of(listed.processes.begin(), listed.processes.end(), [&](const RunningProcess& p) {
        return p.processID == standIn.pid() && std::find(p.names.begin(), p.names.end(), "librewolf") != p.names.end();
    }));
    // This program and what it started are left out.
    for (const RunningProcess& process : listed.processes) {
        EXPECT_NE(process.processID, getpid());
        EXPECT_FALSE(isOwnProcessOrDescendant(process.processID)) << process.processID;
    }
}

TEST_P(PulseCaptureTest, ABrowserRuleTakesInClientsThatOnlyAppearAfterTheStart) {
    startWithRules({{CaptureSourceRule::Kind::Browser, "chromium"}});
    ASSERT_TRUE(waitForFrames(kSecond / 2)) << "silence flows before anything plays";
    EXPECT_LT(peak(recording.both(0, kSecond / 2)), 1e-4f);

    // The browser that does not match plays first, so a rule that took whatever came first would
    // be caught: its 1000 Hz would be in the window.
    TonePlayer firefox(*server, "", true, testing::namedAs(testing::kFirefoxESRClient));
    firefox.play("other", 1000, 0.5);
    TonePlayer chromium(*server, "", true, testing::namedAs(testing::kChromiumClient));
    chromium.play("a", 440, 0.5);
    const std::int64_t loud = waitForLoud();
    ASSERT_TRUE(waitForFrames(loud + kSecond));
    const auto window = recording.both(loud + kSecond / 4, kSecond / 2);
    EXPECT_GT(toneAmplitude(window, 440), 0.4);
    EXPECT_LT(toneAmplitude(window, 1000), kAbsent);

    const auto attached = recording.attached();
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].names.applicationName, "Chromium");
    EXPECT_EQ(attached[0].processID, chromium.pid());

    // A stream that ends and a new one of the same browser are both taken in.
    chromium.stop("a");
    // A second process with the same names as the first. Its 660 Hz can be heard only if the rule
    // still takes in clients after the first stream has ended.
    TonePlayer again(*server, "", true, testing::namedAs(testing::kChromiumClient));
    again.play("b", 660, 0.5);
    EXPECT_TRUE(waitFor([&] { return toneAmplitude(recording.tail(kSecond / 4), 660) > 0.4; }));
}

TEST_P(PulseCaptureTest, WithSeveralBrowsersWaitingTheFirstThatPlaysIsTheOneRecorded) {
    // Firefox is the first rule but Chromium plays first, so the outcome shows that the order of
    // playing decides and not the order of the rules.
    startWithRules({{CaptureSourceRule::Kind::Browser, "firefox"}, {CaptureSourceRule::Kind::Browser, "chromium"}},
                   true);
    TonePlayer chromium(*server, "", true, testing::namedAs(testing::kChromiumClient));
    chromium.play("a", 440, 0.5);
    // Firefox is not started until Chromium is heard, which settles which of them came first.
    const std::int64_t loud = waitForLoud();
    TonePlayer firefox(*server, "", true, testing::namedAs(testing::kFirefoxESRClient));
    firefox.play("b", 1000, 0.5);
    // Two seconds leave time for the second browser to be attached wrongly; the tail then measures
    // the end of that stretch, when both are playing.
    ASSERT_TRUE(waitForFrames(loud + 2 * kSecond));
    const auto window = recording.tail(kSecond / 2);
    EXPECT_GT(toneAmplitude(window, 440), 0.4);
    EXPECT_LT(toneAmplitude(window, 1000), kAbsent);
    ASSERT_EQ(recording.attached().size(), 1u);
    EXPECT_EQ(recording.attached()[0].names.processBinary, "chromium");
}

TEST_P(PulseCaptureTest, AnEndedStreamLeavesSilenceAndNeverTheMicrophone) {
    TonePlayer target(*server, kTargetID);
    TonePlayer other(*server, kOtherID);
    target.play("a", 440, 0.5);
    other.play("b", 1000, 0.5);
    startRecording();
    const std::int64_t loud = waitForLoud();
    ASSERT_TRUE(waitForFrames(loud + kSecond / 4));

    target.stop("a");
    // Taken after the stop, but audio already under way can still arrive. The window below
    // therefore starts half a second later and ends at 1.5 seconds, within the 2 seconds waited
    // for.
    const std::int64_t stoppedAt = recording.frames();
    // Frames keep coming while nothing plays, paced by the clock.
    ASSERT_TRUE(waitForFrames(stoppedAt + 2 * kSecond));
    const auto quiet = recording.both(stoppedAt + kSecond / 2, kSecond);
    // The other client is still playing 1000 Hz at this point, so a silent stretch also rules out
    // that the recording fell back to the sink's whole mix.
    EXPECT_LT(peak(quiet), 1e-4f);
    EXPECT_LT(toneAmplitude(quiet, PrivateSoundServer::kMicrophoneHz), kAbsent);

    const auto microphone = sourceIndex(PrivateSoundServer::kMicrophone);
    for (std::int64_t source : ourRecordSources()) EXPECT_NE(source, microphone) << "recording the microphone";
    EXPECT_EQ(recording.outOfRange(), 0);
}

TEST_P(PulseCaptureTest, FollowsAStreamMovedToAnotherSink) {
    server->pactl({"load-module", "module-null-sink", "sink_name=karvona_second_sink", "rate=48000", "format=float32le",
                   "channels=2"});
    // Loading the module and the appearance of its monitor are separate steps; sourceIndex gives
    // -2 until the monitor is listed.
    ASSERT_TRUE(waitFor([&] { return sourceIndex("karvona_second_sink.monitor") >= 0; }));
    TonePlayer target(*server, kTargetID);
    const std::uint32_t sinkInput = target.play("a", 440, 0.5);
    startRecording();
    const std::int64_t loud = waitForLoud();
    ASSERT_TRUE(waitForFrames(loud + kSecond / 4));

    server->pactl({"move-sink-input", std::to_string(sinkInput), "karvona_second_sink"});
    const std::int64_t movedAt = recording.frames();
    const std::int64_t window = kSecond / 4;
    EXPECT_TRUE(waitFor([&] {
        // More than a whole window must have arrived since the move. Otherwise the tail could
        // still hold the tone from the old sink and pass without the stream being followed.
        return recording.frames() > movedAt + window && toneAmplitude(recording.tail(window), 440) > 0.4;
    })) << "the moved stream is not recorded";
    const auto second = sourceIndex("karvona_second_sink.monitor");
    EXPECT_TRUE(waitFor([&] {
        auto sources = ourRecordSources();
        // On PipeWire just the number of record streams is checked; on PulseAudio the one stream
        // must also read from the monitor of the new sink. A count of 1 shows that the old record
        // stream was removed and not left beside the new one.
        return sources.size() == 1 && (sources[0] == second || server->kind() == SoundServerKind::PipeWire);
    })) << "one record stream, on the new sink";
}

TEST_P(PulseCaptureTest, ALostServerStopsTheStreamWithAnError) {
    TonePlayer target(*server, kTargetID);
    target.play("a", 440, 0.5);
    startRecording();
    // Waiting for sound makes sure that the server is lost in the middle of a running capture and
    // not while it is starting. The position itself is not needed.
    waitForLoud();

    server->killServer();
    ASSERT_TRUE(waitFor([&] { return recording.stopError().has_value(); })) << "the delegate was not told";
    const PlatformError error = *recording.stopError();
    EXPECT_EQ(error.domain(), kPulseErrorDomain);
    // The text is the one libpulse gives for its error code, passed on unchanged; the listing
    // below is held to the same rule.
    EXPECT_STREQ(error.what(), "Connection terminated");
    // Stopping afterwards is harmless, and a new listing reports the server gone.
    EXPECT_FALSE(await([&](CaptureCompletion done) { stream->stopCapture(std::move(done)); }));
    auto again = listContent(*service);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(again));
    EXPECT_STREQ(std::get<PlatformError>(again).what(), "Connection refused");
}

// Each TEST_P above runs once per kind, and the last argument names the instances after it. A kind
// that cannot run on this machine is skipped in SetUp, so the other still runs.
INSTANTIATE_TEST_SUITE_P(Servers, PulseCaptureTest,
                         ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& server) { return testing::kindName(server.param); });

TEST(PulseCaptureServiceTest, AnUnreachableServerFailsTheListingWithItsOwnText) {
    testing::TempDir folder;
    // The folder is new and empty, so nothing can be listening on the socket path and the
    // connection is refused at once.
    PulseCaptureService service({"unix:" + (folder / "no-server-here").string()});
    auto result = listContent(service);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(result));
    const auto& error = std::get<PlatformError>(result);
    EXPECT_EQ(error.domain(), kPulseErrorDomain);
    EXPECT_STREQ(error.what(), "Connection refused");

    // A stream of that service cannot start either.
    Recording recording;
    auto stream = service.makeStream({}, CaptureConfiguration{true, true}, recording);
    auto startError = await([&](CaptureCompletion done) { stream->startCapture(std::move(done)); });
    ASSERT_TRUE(startError);
    EXPECT_STREQ(startError->what(), "Connection refused");
}

// (pipewire-pulse always keeps a fallback sink.)
TEST(PulseCaptureServiceTest, AServerWithoutSinksListsNoOutput) {
    if (auto missing = testing::soundServerMissing(SoundServerKind::PulseAudio)) GTEST_SKIP() << *missing;
    PrivateSoundServer server(SoundServerKind::PulseAudio);
    // Unloading by module name removes every null sink, which leaves the private server running
    // without a sink. A server in that state is a valid answer with an empty list, not an error.
    server.pactl({"unload-module", "module-null-sink"});
    PulseCaptureService service({server.serverString()});
    auto result = listContent(service);
    ASSERT_TRUE(std::holds_alternative<ShareableContent>(result));
    EXPECT_TRUE(std::get<ShareableContent>(result).outputs.empty());
}

// Mixers show the application by its desktop entry: the name, the id and
// the icon the desktop knows it by.
TEST(PulseCaptureServiceTest, TheServerKnowsTheClientByTheApplicationsNameIdAndIcon) {
    if (auto missing = testing::soundServerMissing(SoundServerKind::PulseAudio)) GTEST_SKIP() << *missing;
    PrivateSoundServer server(SoundServerKind::PulseAudio);
    PulseCaptureService service({server.serverString()});
    // The listing makes the service connect; its client can be seen on the server below because
    // `service` is still alive.
    ASSERT_TRUE(std::holds_alternative<ShareableContent>(listContent(service)));
    Json properties;
    for (const Json& client : server.list("clients")) {
        const Json* found = objectMember(client, "properties");
        if (found && found->value("application.name", "") == "Karvona") properties = *found;
    }
    // A default Json is null, so this is false when no client had the expected name; the message
    // then shows all the clients.
    ASSERT_TRUE(properties.is_object()) << server.list("clients").dump();
    EXPECT_EQ(properties.value("application.id", ""), kApplicationId);
    EXPECT_EQ(properties.value("application.icon_name", ""), kApplicationId);
}

// PulseAudio lets a client of the same user in over its local socket
// whatever its cookie; over TCP a wrong cookie is refused.
TEST(PulseCaptureServiceTest, AServerThatRefusesAccessGivesTheAccessDeclinedError) {
    if (auto missing = testing::soundServerMissing(SoundServerKind::PulseAudio)) GTEST_SKIP() << *missing;
    PrivateSoundServer server(SoundServerKind::PulseAudio);

    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port is left at 0, so bind lets the kernel pick a free one, which getsockname reads
    // back. The probe is closed before the server is told to listen there.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    close(probe);

    std::mt19937 random(std::random_device{}());
    const auto cookie = [&](const std::filesystem::path& path) {
        std::ofstream out(path, std::ios::binary);
        // 256 bytes is the length of a PulseAudio cookie. The generator runs on between the two
        // calls, so the server and the client end up with different cookies.
        for (int i = 0; i < 256; ++i) out.put(static_cast<char>(random()));
        return path.string();
    };
    const auto serverCookie = cookie(server.root() / "server-cookie");
    const auto clientCookie = cookie(server.root() / "client-cookie");
    server.pactl({"load-module", "module-native-protocol-tcp", "listen=127.0.0.1", "port=" + std::to_string(port),
                  "auth-anonymous=0", "auth-cookie-enabled=1", "auth-cookie=" + serverCookie});

    // libpulse takes the client's cookie from this variable when it connects. It is unset right
    // after the listing, before any assertion can leave the test, so that later tests in this
    // process are not affected.
    setenv("PULSE_COOKIE", clientCookie.c_str(), 1);
    PulseCaptureService service({"tcp:127.0.0.1:" + std::to_string(port)});
    auto result = listContent(service);
    unsetenv("PULSE_COOKIE");
    ASSERT_TRUE(std::holds_alternative<PlatformError>(result));
    const auto& error = std::get<PlatformError>(result);
    // Refused access is reported in the capture domain with its own code, unlike the connection
    // failures above, so callers can tell a denial from a missing server.
    EXPECT_EQ(error.domain(), kCaptureErrorDomain);
    EXPECT_EQ(error.code(), kCaptureAccessDeclined);
    EXPECT_STREQ(error.what(), "Access denied");
}

// ---- who is who

TEST(PulseClientIdentityTest, ReadsTheIdentifierAndProcessFromTheProperties) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> properties;
        std::string identifier;
        std::optional<std::int64_t> processID;
    };
    // The application id wins over the binary, and an empty id counts as none. A process id must
    // be a whole positive number: "12x" is not read as 12, and "-5" gives no id.
    const std::vector<Case> cases = {
        {{{PA_PROP_APPLICATION_ID, "org.gnome.Epiphany"},
          {PA_PROP_APPLICATION_PROCESS_BINARY, "epiphany"},
          {PA_PROP_APPLICATION_PROCESS_ID, "4242"}},
         "org.gnome.Epiphany",
         4242},
        {{{PA_PROP_APPLICATION_PROCESS_BINARY, "firefox-esr"}, {PA_PROP_APPLICATION_PROCESS_ID, "17"}},
         "firefox-esr",
         17},
        {{{PA_PROP_APPLICATION_ID, ""}, {PA_PROP_APPLICATION_PROCESS_BINARY, "chromium"}}, "chromium", std::nullopt},
        {{{PA_PROP_APPLICATION_PROCESS_ID, "12x"}}, "", std::nullopt},
        {{{PA_PROP_APPLICATION_PROCESS_ID, "-5"}}, "", std::nullopt},
        {{}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        pa_proplist* properties = pa_proplist_new();
        for (const auto& [key, value] : c.properties) pa_proplist_sets(properties, key, value);
        const PulseClientIdentity identity = identityFromProperties(properties);
        // The list is freed before the identity is examined, so the identity must hold its own
        // copies of the strings.
        pa_proplist_free(properties);
        EXPECT_EQ(identity.identifier, c.identifier);
        EXPECT_EQ(identity.processID, c.processID) << c.identifier;
    }
}

TEST(PulseClientIdentityTest, ThisProcessAndEveryProcessItStartedCountAsOwn) {
    // A grandchild, through an intermediate process, stands in for a web
    // content process behind a launcher.
    int ready[2];
    // Only the intermediate process learns the grandchild's id from fork, so it sends the id back
    // through this pipe.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            pause();
            _exit(0);
        }
        (void)!write(ready[1], &grandchild, sizeof grandchild);
        // The intermediate process stays until the grandchild ends. If it left early, the
        // grandchild would get a new parent and the chain up to this process would be broken.
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));

    EXPECT_TRUE(isOwnProcessOrDescendant(getpid()));
    EXPECT_TRUE(isOwnProcessOrDescendant(child));
    EXPECT_TRUE(isOwnProcessOrDescendant(grandchild));
    // The relation runs downwards only: the parent of this process, process 1 and an id that no
    // process has do not count as own.
    EXPECT_FALSE(isOwnProcessOrDescendant(getppid()));
    EXPECT_FALSE(isOwnProcessOrDescendant(1));
    EXPECT_FALSE(isOwnProcessOrDescendant(std::numeric_limits<int>::max()));

    // Ending the grandchild releases the intermediate process from its waitpid, and the call below
    // can then reap that one without blocking for long.
    kill(grandchild, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(PulseClientIdentityTest, OnlyProcessesOfThisUsersLoginAreListed) {
    struct Case {
        ProcessOwner self, other;
        bool same;
    };
    const std::vector<Case> cases = {
        {{1000, std::nullopt}, {1000, std::nullopt}, true},
        {{1000, std::nullopt}, {1001, std::nullopt}, false},
        {{1000, "3"}, {1000, "3"}, true},
        {{1000, "3"}, {1000, "7"}, false},          // the same user at another seat or over ssh
        {{1000, "3"}, {1000, std::nullopt}, true},  // started by the user's service manager
        {{1000, std::nullopt}, {1000, "7"}, true},
        {{1000, "3"}, {1001, "3"}, false},
    };
    // The user must match in every case. Sessions are compared only when both sides have one, so
    // "3" against "7" differs while "3" against none still counts as the same login.
    for (const Case& c : cases)
        EXPECT_EQ(sameLogin(c.self, c.other), c.same) << c.self.uid << "/" << c.self.session.value_or("-") << " and "
                                                      << c.other.uid << "/" << c.other.session.value_or("-");

    const auto self = processOwner(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, static_cast<std::int64_t>(getuid()));
    EXPECT_FALSE(processOwner(std::numeric_limits<int>::max()));
}

// Runs `sleep` as `uid` in a process that is not this one's descendant (its
// parent has gone); its id, or -1.
pid_t orphanedSleep(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Forks twice so that the process in between can exit at once; the sleep is then adopted
        // by another process and no longer leads back to the test.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(ready[0]);
            close(ready[1]);
            // The group has to change first, because after setuid has given up root the process
            // may no longer change its group. For the caller's own user neither call is made.
            if (uid != getuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(1);
        }
        (void)!write(ready[1], &grandchild, sizeof grandchild);
        // _exit skips the exit handlers and buffered output copied from the test process, which
        // would otherwise run or be written twice.
        _exit(0);
    }
    // Once the intermediate process is reaped it has certainly gone, so the sleep has its new
    // parent before its id is returned. The id waits in the pipe although the writer has ended.
    waitpid(child, nullptr, 0);
    pid_t grandchild = -1;
    if (read(ready[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) grandchild = -1;
    close(ready[0]);
    close(ready[1]);
    return grandchild;
}

TEST(PulseClientIdentityTest, AProcessOfAnotherUserIsNotListed) {
    if (getuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    constexpr uid_t kNobody = 65534;
    const pid_t mine = orphanedSleep(getuid());
    const pid_t theirs = orphanedSleep(kNobody);
    ASSERT_GT(mine, 0);
    ASSERT_GT(theirs, 0);
    // Both have run exec once their owner shows in /proc.
    ASSERT_TRUE(waitFor([&] {
        auto a = processOwner(mine), b = processOwner(theirs);
        std::ifstream comm("/proc/" + std::to_string(theirs) + "/comm");
        std::string name;
        std::getline(comm, name);
        // The owner changes before exec runs, so the name is checked as well: until then the
        // process still bears the name of the test program.
        return a && b && b->uid == kNobody && name == "sleep";
    }));
    // If this sleep counted as a descendant, it would be left out of the list for that reason and
    // the comparison of users would prove nothing.
    ASSERT_FALSE(isOwnProcessOrDescendant(mine));

    std::vector<std::int64_t> listed;
    for (const RunningProcess& process : runningProcesses()) listed.push_back(process.processID);
    // The sleep of the same user is the control: it shows that such a process is listed at all, so
    // the absence of the other is due to its owner.
    EXPECT_NE(std::find(listed.begin(), listed.end(), mine), listed.end()) << "this user's own sleep is listed";
    EXPECT_EQ(std::find(listed.begin(), listed.end(), theirs), listed.end()) << "another user's sleep is not";
    kill(mine, SIGKILL);
    kill(theirs, SIGKILL);
}

TEST(PulseCaptureServiceTest, TheSoundThreadIsNamedAndTheMainThreadKeepsItsName) {
    auto threadNames = [] {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // Each entry reads "<thread id>:<name>", so the check below can match the end of it.
            std::getline(comm, name);
            names.push_back(task.path().filename().string() + ":" + name);
        }
        return names;
    };
    auto mainName = [] {
        // On Linux the main thread has the same id as the process, which makes this the name that
        // ps shows.
        std::ifstream comm("/proc/self/task/" + std::to_string(getpid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    };
    // What the kernel named the program when it started (any service made
    // by an earlier test would have renamed it already).
    const std::string program = std::string(program_invocation_short_name).substr(0, 15);
    testing::TempDir folder;
    // No server is needed: the thread exists whether or not a connection can be made.
    PulseCaptureService service({"unix:" + (folder / "no-server-here").string()});
    EXPECT_EQ(mainName(), program) << "ps and top name the program by its main thread";
    // The new thread names itself as it begins.
    const auto named = [&] {
        // Polled, because the constructor can return before the new thread has set its name. The
        // name has 13 characters and so fits the kernel's limit of 15 uncut.
        const auto names = threadNames();
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& name) { return name.ends_with(":karvona-pulse"); });
    };
    EXPECT_TRUE(waitFor(named)) << ::testing::PrintToString(threadNames());
}

}  // namespace
}  // namespace karvona
