#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "audio/sample_buffer.h"

namespace karvona::testing {

// Everything one stream was given and did; it outlives the stream itself.
struct FakeStreamRecord {
    CaptureContentFilter filter;
    CaptureConfiguration configuration;
    CaptureStreamDelegate* delegate = nullptr;
    CaptureStreamOutput* output = nullptr;
    SerialQueue* queue = nullptr;
    int startCalls = 0;
    int stopCalls = 0;
    // What the stream reports as its latency.
    double latency = 0;
    bool running = false;
    bool destroyed = false;

    // Failures this stream reports, copied from the service at creation.
    std::optional<PlatformError> addOutputError;
    std::optional<PlatformError> startError;
    std::optional<PlatformError> stopError;

    // Queues a buffer for the output on its sample handler queue, as the
    // service does while the stream runs. Returns whether it was queued.
    bool deliver(const SampleBuffer& buffer);
    // The service ending the stream on its own, told on the calling thread.
    void stopByItself(const PlatformError& error);
    // A playback stream of `application` joining the capture, as the service
    // tells it each time one does; told on the calling thread.
    void attach(const CaptureApplication& application);
};

// A capture service whose content, failures and completion timing the test
// sets. Completions run at once on the calling thread, or wait in
// heldCompletions while holdCompletions is set.
class FakeCaptureService : public CaptureService {
public:
    // One sound output and one playing client named as Firefox ESR names itself
    // ("firefox-esr", application.name "Firefox", no application.id).
    FakeCaptureService();

    void getShareableContent(ContentCompletion completion) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              CaptureStreamDelegate& delegate) override;

    // A client known by `bundleIdentifier` (taken as its program's name),
    // not playing; process id 1000 + clientIndex.
    static CaptureApplication application(const std::string& bundleIdentifier, std::uint32_t clientIndex);
    // A client with these names, playing its stream `newestStream` when set.
    static CaptureApplication client(const AudioClientNames& names, std::uint32_t clientIndex,
                                     std::optional<std::uint32_t> playingStream = std::nullopt);

    // Runs the held completions (and any they hold in turn) in order.
    void releaseCompletions();
    // The completion runner the streams use.
    void complete(std::function<void()> completion);

    ShareableContent content;
    std::optional<PlatformError> contentError;
    // Failures of the streams made from now on.
    std::optional<PlatformError> addOutputError;
    std::optional<PlatformError> startError;
    std::optional<PlatformError> stopError;

    bool holdCompletions = false;
    std::deque<std::function<void()>> heldCompletions;

    int contentQueries = 0;
    std::vector<std::shared_ptr<FakeStreamRecord>> streams;
};

}  // namespace karvona::testing
