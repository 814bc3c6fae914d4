/*
 * Plays the system's audio capture for tests, with no sound device behind it. A stream made by the
 * service shares a record with it, and through that record the test delivers audio, ends the
 * stream or attaches an application, even reading it after the stream is gone. The results of
 * content queries, starts and stops go through one runner that calls back at once or holds them
 * until the test releases them. Failures are copied into the record when a stream is made, so the
 * test must set them on the service beforehand or on the record afterwards.
 */
#include "support/fake_capture_service.h"

#include "common/serial_queue.h"

namespace karvona::testing {
namespace {

// Holds the service by reference, so the service must outlive its streams.
class FakeCaptureStream : public CaptureStream {
public:
    FakeCaptureStream(FakeCaptureService& service, std::shared_ptr<FakeStreamRecord> record)
        : service_(service), record_(std::move(record)) {}
    ~FakeCaptureStream() override {
        record_->running = false;
        record_->destroyed = true;
    }

    void addStreamOutput(CaptureStreamOutput& output, SerialQueue& sampleHandlerQueue) override {
        // Throws before the output is stored, so deliver() goes on returning false for this
        // stream.
        if (record_->addOutputError) throw *record_->addOutputError;
        record_->output = &output;
        record_->queue = &sampleHandlerQueue;
    }

    void startCapture(CaptureCompletion completion) override {
        ++record_->startCalls;
        std::optional<PlatformError> error = record_->startError;
        // Audio may flow before the completion is reported.
        record_->running = !error;
        // The callback captures copies and not the stream, so a held completion can still run
        // after the stream is destroyed.
        service_.complete([completion = std::move(completion), error] { completion(error); });
    }

    void stopCapture(CaptureCompletion completion) override {
        ++record_->stopCalls;
        std::optional<PlatformError> error = record_->stopError;
        // The stream counts as stopped even when a stop error is reported.
        record_->running = false;
        service_.complete([completion = std::move(completion), error] { completion(error); });
    }

    double latencySeconds() const override { return record_->latency; }

private:
    FakeCaptureService& service_;
    std::shared_ptr<FakeStreamRecord> record_;
};

}  // namespace

bool FakeStreamRecord::deliver(const SampleBuffer& buffer) {
    if (!running || !output || !queue) return false;
    // The job owns a copy of the buffer but borrows the output, which must live until the queue
    // has run it. A buffer queued before a stop is still delivered.
    queue->async([output = output, buffer] { output->didOutputSampleBuffer(buffer); });
    return true;
}

void FakeStreamRecord::stopByItself(const PlatformError& error) {
    // Cleared before the delegate is told, so a delivery tried from inside its callback is
    // refused.
    running = false;
    if (delegate) delegate->didStopWithError(error);
}

void FakeStreamRecord::attach(const CaptureApplication& application) {
    if (delegate) delegate->didAttachApplication(application);
}

FakeCaptureService::FakeCaptureService() {
    content.outputs.push_back(SoundOutput{1, "Built-in Audio"});
    content.applications.push_back(client({"", "firefox-esr", "Firefox", ""}, 7, 30));
}

CaptureApplication FakeCaptureService::application(const std::string& bundleIdentifier, std::uint32_t clientIndex) {
    return client({"", bundleIdentifier, bundleIdentifier, ""}, clientIndex);
}

CaptureApplication FakeCaptureService::client(const AudioClientNames& names, std::uint32_t clientIndex,
                                              std::optional<std::uint32_t> playingStream) {
    CaptureApplication app;
    app.names = names;
    // With an empty application id the program's name serves as identifier: the default client
    // becomes "firefox-esr", with process id 1000 + 7 = 1007.
    app.bundleIdentifier = names.applicationID.empty() ? names.processBinary : names.applicationID;
    app.clientIndex = clientIndex;
    app.processID = 1000 + clientIndex;
    app.playing = playingStream.has_value();
    app.newestStream = playingStream;
    return app;
}

void FakeCaptureService::getShareableContent(ContentCompletion completion) {
    ++contentQueries;
    // A copy taken now, so changing content later does not alter an answer that is being held.
    std::variant<ShareableContent, PlatformError> result = content;
    if (contentError) result = *contentError;
    complete([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

std::unique_ptr<CaptureStream> FakeCaptureService::makeStream(const CaptureContentFilter& filter,
                                                              const CaptureConfiguration& configuration,
                                                              CaptureStreamDelegate& delegate) {
    auto record = std::make_shared<FakeStreamRecord>();
    record->filter = filter;
    record->configuration = configuration;
    record->delegate = &delegate;
    record->addOutputError = addOutputError;
    record->startError = startError;
    record->stopError = stopError;
    streams.push_back(record);
    return std::make_unique<FakeCaptureStream>(*this, record);
}

void FakeCaptureService::complete(std::function<void()> completion) {
    if (holdCompletions)
        heldCompletions.push_back(std::move(completion));
    else
        completion();
}

void FakeCaptureService::releaseCompletions() {
    while (!heldCompletions.empty()) {
        auto completion = std::move(heldCompletions.front());
        // Taken off the queue before it runs, because the completion may itself append another,
        // which this loop then runs too.
        heldCompletions.pop_front();
        completion();
    }
}

}  // namespace karvona::testing
