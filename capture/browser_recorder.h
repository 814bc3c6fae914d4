#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_service.h"
#include "capture/live_audio_meter.h"
#include "audio/pcm_file_writer.h"
#include "common/main_loop.h"
#include "common/serial_queue.h"
#include "audio/audio_export_format.h"

namespace karvona {

// The text a failure is shown by: its message, whatever its type.
std::string errorDescription(const std::exception_ptr& error);

// Records the playback of the browser's applications through the capture
// service into a PCMFileWriter, feeding the live meter on the way.
//
// start, stop and readStats are called on the main thread and never block it:
// each waits by chaining completions, and all completions, like onFailure, are
// posted to the main loop. The writer, `accepting` and the write error live on
// the capture queue; the stream lives on the main thread.
class BrowserRecorder : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    // The saved source choice (an audio client's identifier), or none for
    // the automatic choice of a browser.
    using BundleIdentifierSource = std::function<std::optional<std::string>()>;
    // Null on success; otherwise the failure, passed through unchanged
    // (RecorderError or the service's PlatformError).
    using StartCompletion = std::function<void(std::exception_ptr error)>;
    // The statistics of what was saved, or none; a message, or none.
    using StopCompletion = std::function<void(std::optional<AudioStats>, std::optional<std::string>)>;
    using StatsCompletion = std::function<void(AudioStats)>;

    // `bundleIdentifier` names the applications to record; it is read at
    // every start.
    BrowserRecorder(
        CaptureService& service, MainLoop& loop,
        BundleIdentifierSource bundleIdentifier = [] { return std::optional<std::string>(); });
    ~BrowserRecorder() override;
    BrowserRecorder(const BrowserRecorder&) = delete;
    BrowserRecorder& operator=(const BrowserRecorder&) = delete;

    void start(const std::filesystem::path& destination, const AudioExportFormat& format, StartCompletion completion);
    void stop(StopCompletion completion);
    // The current writer's statistics, or fresh ones when nothing is recording.
    void readStats(StatsCompletion completion);

    // Called on the main thread when writing fails or the stream stops by itself.
    std::function<void(std::exception_ptr error)> onFailure;
    // Called on the main thread when the recorded program becomes known
    // after the start (the first of several waiting browsers that plays).
    std::function<void()> onSourceChange;

    // Called on the main thread for every client whose playback joins the
    // capture (the same client again for each of its streams).
    std::function<void(const CaptureApplication&)> onApplicationAttached;
    // The capture stream's latency (CaptureStream::latencySeconds), 0
    // without a stream.
    double captureLatency() const { return stream_ ? stream_->latencySeconds() : 0; }

    // The name of the program being recorded, once known; kept after a stop.
    const std::optional<std::string>& sourceName() const { return sourceName_; }
    // Whether the current or last recording chose its browser by itself.
    bool automaticSource() const { return automaticSource_; }

    // Where the working audio is written until the recording finishes; the
    // temporary directory when empty. Read at every start.
    std::filesystem::path stagingFolder;

    LiveAudioMeter& meter() { return meter_; }
    SerialQueue& captureQueue() { return queue_; }

    // CaptureStreamOutput, on the capture queue.
    void didOutputSampleBuffer(const SampleBuffer& buffer) override;
    // CaptureStreamDelegate, on any thread.
    void didStopWithError(const PlatformError& error) override;
    void didAttachApplication(const CaptureApplication& application) override;

private:
    struct PendingStart;

    void continueStart(std::shared_ptr<PendingStart> pending, ShareableContent content);
    void beginCapture(std::shared_ptr<PendingStart> pending);
    void failStart(std::shared_ptr<PendingStart> pending, std::exception_ptr error);
    void finishStop(std::optional<std::string> stopMessage, StopCompletion completion);
    static void complete(PendingStart& pending, std::exception_ptr error);
    void postFailure(std::exception_ptr error);
    // Runs task on the main loop unless the recorder is gone by then.
    static void postIfAlive(MainLoop& loop, std::weak_ptr<int> alive, std::function<void()> task);
    void onMain(std::function<void()> task);

    CaptureService& service_;
    MainLoop& loop_;
    BundleIdentifierSource bundleIdentifier_;
    // Main-loop tasks hold this weakly; it dies with the recorder.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Never reassigned, so other threads may copy it while the recorder lives.
    const std::weak_ptr<int> token_ = alive_;

    LiveAudioMeter meter_;
    std::unique_ptr<CaptureStream> stream_;  // main thread
    std::optional<std::string> sourceName_;  // main thread
    bool automaticSource_ = false;           // main thread

    // Capture queue only.
    std::unique_ptr<PCMFileWriter> writer_;
    bool accepting_ = false;
    std::exception_ptr writeError_;

    // Last, so that it drains before the fields its tasks use go.
    SerialQueue queue_{"karvona-audio"};
};

}  // namespace karvona
