#pragma once

#include <memory>

#include "capture/capture_service.h"

namespace karvona {

class PulseConnection;

// One capture of the PulseAudio capture service (see pulse_capture.h).
//
// Every playback stream of the filter's applications is recorded through its
// own record stream, including streams opened after the start; a record
// stream the server ends while its playback stream still exists (moved to
// another sink, for one) is opened again. A lost connection stops the
// capture and tells the delegate.
class PulseCaptureStream : public CaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<PulseConnection> connection, const CaptureContentFilter& filter,
                       const CaptureConfiguration& configuration, CaptureStreamDelegate& delegate);
    // Stops the capture; once it returns, no output or delegate call of this
    // stream runs any more.
    ~PulseCaptureStream() override;

    void addStreamOutput(CaptureStreamOutput& output, SerialQueue& sampleHandlerQueue) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;
    // The record fragment the server is asked for plus the mixer's longest
    // buffer: how far the written audio lags what the server monitors.
    double latencySeconds() const override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace karvona
