#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/recorder_error.h"

namespace karvona {

class SampleBuffer;
class SerialQueue;

// Error domain of the capture service, and its code for a server or user that
// refused access to the audio (the declined-permission case).
inline constexpr const char* kCaptureErrorDomain = "capture";
inline constexpr long kCaptureAccessDeclined = -3801;

// The names a client of the audio server goes by; empty when not given.
struct AudioClientNames {
    std::string applicationID;    // application.id
    std::string processBinary;    // application.process.binary
    std::string applicationName;  // application.name
    std::string flatpakID;        // the sandbox's app id, when the server knows it
};

// A running application as the capture service lists it. On the desktop this
// is a client of the audio server.
struct CaptureApplication {
    // The client's application.id, or application.process.binary without one.
    std::string bundleIdentifier;
    std::uint32_t clientIndex = 0;
    std::optional<std::int64_t> processID;
    AudioClientNames names;
    std::string iconName;
    // Whether one of its playback streams runs (is not paused).
    bool playing = false;
    // Its most recently started playback stream, in the server's order.
    std::optional<std::uint32_t> newestStream;
};

// A process of the user's session, whether or not it has an audio client:
// browsers open one only while they play.
struct RunningProcess {
    std::int64_t processID = 0;
    // Its command name and program file names (without folders).
    std::vector<std::string> names;
    std::string flatpakID;
};

// A sound output of the server (a sink), which playback streams go to.
struct SoundOutput {
    std::uint32_t index = 0;
    std::string name;
};

// What could be recorded: the server's outputs, its clients and the user's
// processes.
struct ShareableContent {
    std::vector<SoundOutput> outputs;
    std::vector<CaptureApplication> applications;
    // This program and the processes it started are never listed.
    std::vector<RunningProcess> processes;
};

// Which later playback streams a capture takes in: those of clients with
// this identifier, or of this known browser (by its key).
struct CaptureSourceRule {
    enum class Kind { Identifier, Browser };
    Kind kind = Kind::Identifier;
    std::string value;

    bool matches(const std::string& identifier, const AudioClientNames& names) const;
    bool operator==(const CaptureSourceRule&) const = default;
};

// Which audio a stream records: the listed applications' playback, and the
// playback of any client the rules match, streams that start later included.
struct CaptureContentFilter {
    std::vector<CaptureApplication> applications;
    std::vector<CaptureSourceRule> rules;
    // Once a stream of one rule is recorded, the other rules are dropped.
    bool lockToFirstSource = false;
};

// The audio a stream delivers: float PCM at this rate and channel count,
// never this program's own sound.
struct CaptureConfiguration {
    double sampleRate = 48000;
    std::uint32_t channelCount = 2;
    bool excludesCurrentProcessAudio = true;
};

// Receives sample buffers on the queue given at registration.
class CaptureStreamOutput {
public:
    virtual ~CaptureStreamOutput() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer& buffer) = 0;
};

// Told, on any thread, when the stream stops by itself.
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    virtual void didStopWithError(const PlatformError& error) = 0;
    // Told, on any thread, each time a playback stream joins the capture,
    // with the client it belongs to.
    virtual void didAttachApplication(const CaptureApplication& application) { (void)application; }
};

using CaptureCompletion = std::function<void(std::optional<PlatformError> error)>;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Throws PlatformError. The output must outlive the stream.
    virtual void addStreamOutput(CaptureStreamOutput& output, SerialQueue& sampleHandlerQueue) = 0;
    // Completions run on a thread of the service's choosing.
    virtual void startCapture(CaptureCompletion completion) = 0;
    virtual void stopCapture(CaptureCompletion completion) = 0;
    // How long, in seconds, sound takes from the server to the output's
    // queue: what was played at a moment arrives this much later.
    virtual double latencySeconds() const { return 0; }
};

// The capture service of the sound server: what plays, and streams of it.
class CaptureService {
public:
    virtual ~CaptureService() = default;
    using ContentCompletion = std::function<void(std::variant<ShareableContent, PlatformError>)>;
    // Completion on a thread of the service's choosing.
    virtual void getShareableContent(ContentCompletion completion) = 0;
    // The delegate must outlive the stream.
    virtual std::unique_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                                      const CaptureConfiguration& configuration,
                                                      CaptureStreamDelegate& delegate) = 0;
};

}  // namespace karvona
