/*
 * Runs a recording as a chain of short steps that hop between the main loop, the capture service's
 * threads and one serial queue. A start creates the writer, asks the service what runs, chooses a
 * source, hands the writer to the queue and only then starts the stream. A stop goes the other
 * way: the stream ends first, then the queue finishes the writer and the result is posted back.
 * The writer's state is touched on the queue and the stream on the main thread, so neither needs a
 * lock.
 */
#include "capture/browser_recorder.h"
#include "common/text.h"

#include <chrono>
#include <utility>

#include "capture/capture_sources.h"
#include "audio/sample_buffer.h"
#include "common/recorder_error.h"

namespace karvona {
namespace {

// The meter's clock. It is monotonic, so setting the system's time does not make it jump.
double uptimeSeconds() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e9;
}

// Recordings are kept at 48000 Hz stereo, whatever the browser plays.
CaptureConfiguration captureConfiguration() {
    CaptureConfiguration configuration;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    configuration.excludesCurrentProcessAudio = true;
    return configuration;
}

}  // namespace

// An exception_ptr can only be read by rethrowing it, hence the throw and catch. Null gives an
// empty text, and something not derived from std::exception gives a general message.
std::string errorDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return _("Unknown error.");
    }
}

// What a start carries from one step to the next.
struct BrowserRecorder::PendingStart {
    StartCompletion completion;
    std::optional<std::string> bundleIdentifier;
    // Held here until the queue takes it over; if the start fails before that, failStart drops it.
    std::unique_ptr<PCMFileWriter> writer;
    std::unique_ptr<CaptureStream> stream;
};

BrowserRecorder::BrowserRecorder(CaptureService& service, MainLoop& loop, BundleIdentifierSource bundleIdentifier)
    : service_(service), loop_(loop), bundleIdentifier_(std::move(bundleIdentifier)), meter_(uptimeSeconds) {}

// Members go in reverse order of declaration, so queue_ goes first and its remaining tasks still
// find the writer and the meter. That is why queue tasks may capture this without a check, while
// main-loop tasks need the token.
BrowserRecorder::~BrowserRecorder() {
    alive_.reset();  // main-loop tasks still queued for the recorder do nothing
    // No more buffers may reach the queue once it is gone.
    stream_.reset();
}

// Static, with the loop and the token passed in, so that a service thread can call it without
// touching a recorder that may be gone. The check runs on the main loop right before the task,
// which holds only if the recorder is destroyed on that thread too.
void BrowserRecorder::postIfAlive(MainLoop& loop, std::weak_ptr<int> alive, std::function<void()> task) {
    loop.post([alive = std::move(alive), task = std::move(task)] {
        if (alive.lock()) task();
    });
}

void BrowserRecorder::onMain(std::function<void()> task) { postIfAlive(loop_, token_, std::move(task)); }

void BrowserRecorder::start(const std::filesystem::path& destination, const AudioExportFormat& format,
                            StartCompletion completion) {
    // Shared because std::function needs copyable callbacks, and the writer and stream inside
    // cannot be copied.
    auto pending = std::make_shared<PendingStart>();
    pending->completion = std::move(completion);
    try {
        // Checked first, so that a format with a bad bit rate creates no file.
        format.validateBitrate();
        pending->writer = PCMFileWriter::create(destination, format, stagingFolder);
    } catch (...) {
        failStart(pending, std::current_exception());
        return;
    }
    if (bundleIdentifier_) pending->bundleIdentifier = bundleIdentifier_();
    // Until the service has listed what runs, only a saved choice has a name.
    sourceName_.reset();
    automaticSource_ = isAutomaticSource(pending->bundleIdentifier);
    // The dereference relies on isAutomaticSource being true whenever no identifier is saved.
    if (!automaticSource_) sourceName_ = sourceDisplayName(*pending->bundleIdentifier, ShareableContent{});

    // Service completions touch nothing of the recorder off the main thread:
    // the recorder may be gone by the time they run.
    service_.getShareableContent(
        [this, loop = &loop_, alive = token_, pending](std::variant<ShareableContent, PlatformError> result) {
            postIfAlive(*loop, alive, [this, pending, result = std::move(result)]() mutable {
                if (auto* error = std::get_if<PlatformError>(&result))
                    failStart(pending, std::make_exception_ptr(*error));
                else
                    continueStart(pending, std::move(std::get<ShareableContent>(result)));
            });
        });
}

void BrowserRecorder::continueStart(std::shared_ptr<PendingStart> pending, ShareableContent content) {
    CaptureContentFilter filter;
    CaptureSourceChoice choice;
    try {
        choice = chooseCaptureSource(pending->bundleIdentifier, content);
        // With no output at all nothing can play yet; say what the user can do.
        if (content.outputs.empty()) {
            // TRANSLATORS: %s is a program's name ("Firefox") or "your browser".
            throw RecorderError(choice.automatic ? std::string(_("Open a web browser, then try again."))
                                                 : formatText(_("Start %s, then try again."),
                                                              choice.displayName.value_or(_(kUnknownBrowserName))));
        }
    } catch (...) {
        failStart(pending, std::current_exception());
        return;
    }
    filter.applications = std::move(choice.applications);
    filter.rules = std::move(choice.rules);
    filter.lockToFirstSource = choice.lockToFirstSource;
    // May still be empty when the choice is automatic. The writer then gets the general name
    // below, until didAttachApplication learns the real one.
    sourceName_ = choice.displayName;
    automaticSource_ = choice.automatic;
    pending->writer->sourceName = sourceName_.value_or(_(kUnknownBrowserName));

    try {
        pending->stream = service_.makeStream(filter, captureConfiguration(), *this);
        // Buffers arrive on the same queue that owns the writer, so they are serialized with its
        // installation and its removal.
        pending->stream->addStreamOutput(*this, queue_);
    } catch (...) {
        failStart(pending, std::current_exception());
        return;
    }

    // The writer is in place and accepting_ is set before beginCapture is posted, so the first
    // buffers of the stream are not dropped.
    queue_.async([this, pending] {
        meter_.start();
        // The callback holds only the meter, which is declared before writer_ and so outlives it.
        LiveAudioMeter* meter = &meter_;
        pending->writer->onPCM = [meter](const PCMBuffer& buffer) { meter->feed(buffer); };
        writer_ = std::move(pending->writer);
        writeError_ = nullptr;
        accepting_ = true;
        onMain([this, pending] { beginCapture(pending); });
    });
}

void BrowserRecorder::beginCapture(std::shared_ptr<PendingStart> pending) {
    // Set before the capture starts, because didAttachApplication's tasks ignore clients while
    // there is no stream.
    stream_ = std::move(pending->stream);
    stream_->startCapture([this, loop = &loop_, alive = token_, pending](std::optional<PlatformError> error) {
        postIfAlive(*loop, alive, [this, pending, error] {
            if (!error) {
                complete(*pending, nullptr);
                return;
            }
            // Cleans up on the queue first, then on the main thread. Buffers that still arrive are
            // refused by accepting_, and the completion runs only once both the writer and the
            // stream are gone.
            queue_.async([this, pending, failure = std::make_exception_ptr(*error)] {
                accepting_ = false;
                writer_.reset();  // deletes its staging file
                meter_.stop();
                onMain([this, pending, failure] {
                    stream_.reset();
                    complete(*pending, failure);
                });
            });
        });
    });
}

void BrowserRecorder::failStart(std::shared_ptr<PendingStart> pending, std::exception_ptr error) {
    // Dropping the unused writer deletes its staging file.
    pending->writer.reset();
    pending->stream.reset();
    // Posted even when start fails at once, so the caller's completion does not run inside its own
    // call to start.
    onMain([pending, error] { complete(*pending, error); });
}

void BrowserRecorder::complete(PendingStart& pending, std::exception_ptr error) {
    if (pending.completion) pending.completion(std::move(error));
}

void BrowserRecorder::stop(StopCompletion completion) {
    if (!stream_) {
        // Without a stream the stop still passes through the queue, so its completion is posted
        // like any other.
        finishStop(std::nullopt, std::move(completion));
        return;
    }
    stream_->stopCapture(
        [this, loop = &loop_, alive = token_, completion = std::move(completion)](std::optional<PlatformError> error) {
            std::optional<std::string> stopMessage;
            if (error) stopMessage = error->what();
            postIfAlive(*loop, alive, [this, stopMessage, completion] {
                // The stream is released here on the main thread, not inside its own completion on
                // a service thread.
                stream_.reset();
                finishStop(stopMessage, completion);
            });
        });
}

void BrowserRecorder::finishStop(std::optional<std::string> stopMessage, StopCompletion completion) {
    // Buffers queued before this task are still written.
    queue_.async([this, stopMessage = std::move(stopMessage), completion = std::move(completion)]() mutable {
        accepting_ = false;
        meter_.stop();
        std::optional<AudioStats> stats;
        std::optional<std::string> message;
        if (writer_) {
            try {
                stats = writer_->finish();
            } catch (...) {
                message = errorDescription(std::current_exception());
            }
        }
        // A failed finish() leaves no statistics and keeps its own message. Otherwise an earlier
        // write error takes precedence over the stream's stop message. A recording whose writing
        // broke off but whose file could be finished thus reports both statistics and the write
        // error.
        if (!writer_ || stats) message = writeError_ ? errorDescription(writeError_) : stopMessage;
        writer_.reset();
        onMain([stats, message, completion = std::move(completion)] {
            if (completion) completion(stats, message);
        });
    });
}

void BrowserRecorder::readStats(StatsCompletion completion) {
    queue_.async([this, completion = std::move(completion)]() mutable {
        AudioStats stats = writer_ ? writer_->stats() : AudioStats{};
        onMain([stats, completion = std::move(completion)] {
            if (completion) completion(stats);
        });
    });
}

void BrowserRecorder::didOutputSampleBuffer(const SampleBuffer& buffer) {
    // After the first write error later buffers are skipped, so the failure is posted once. The
    // writer stays, which lets a stop still finish what was written before.
    if (!accepting_ || writeError_ || !writer_) return;
    try {
        writer_->append(buffer);
    } catch (...) {
        writeError_ = std::current_exception();
        accepting_ = false;
        postFailure(writeError_);
    }
}

void BrowserRecorder::didStopWithError(const PlatformError& error) { postFailure(std::make_exception_ptr(error)); }

void BrowserRecorder::didAttachApplication(const CaptureApplication& application) {
    const KnownBrowser* browser = matchKnownBrowser(application.names);
    // Prefers the display name of a known browser, then the name the client gives itself, then its
    // identifier.
    std::string name = browser                                      ? std::string(browser->displayName)
                       : !application.names.applicationName.empty() ? application.names.applicationName
                                                                    : application.bundleIdentifier;
    onMain([this, application] {
        if (stream_ && onApplicationAttached) onApplicationAttached(application);
    });
    onMain([this, name = std::move(name)] {
        // The first client to attach names the recording; later ones find sourceName_ set, as does
        // a start whose choice already had a name.
        if (sourceName_ || !stream_) return;
        sourceName_ = name;
        queue_.async([this, name] {
            if (writer_) writer_->sourceName = name;
        });
        if (onSourceChange) onSourceChange();
    });
}

void BrowserRecorder::postFailure(std::exception_ptr error) {
    // The handler is looked up when the task runs on the main thread, so any thread may report a
    // failure.
    onMain([this, error] {
        if (onFailure) onFailure(error);
    });
}

}  // namespace karvona
