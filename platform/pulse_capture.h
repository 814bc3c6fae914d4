#pragma once

#include <memory>
#include <string>

#include "capture/capture_service.h"

namespace karvona {

// Error domain of libpulse error codes (pa_strerror texts). Refused access
// is reported in the capture domain instead, as kCaptureAccessDeclined.
inline constexpr const char* kPulseErrorDomain = "pulse";

class PulseConnection;

// The capture service on the PulseAudio client API, which PipeWire's pulse
// server speaks too.
//
// The running applications are the server's clients (this process and the
// processes it started excluded) and the outputs are its sinks. A stream
// records the playback streams (sink-inputs) of the filter's applications,
// each through a record stream on that one sink-input, never a device source,
// and mixes them into buffers of 10 to 20 ms at the configured rate and
// channel count. Completions and the delegate run on the service's callback
// thread.
class PulseCaptureService : public CaptureService {
public:
    struct Options {
        // Server address in libpulse's form ("unix:/run/user/1000/pulse/native");
        // empty for libpulse's own lookup (PULSE_SERVER, client.conf, the
        // session's server).
        std::string server;
        // The name the server shows for this client.
        std::string clientName = "Karvona";
    };

    PulseCaptureService();
    explicit PulseCaptureService(Options options);
    ~PulseCaptureService() override;

    void getShareableContent(ContentCompletion completion) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              CaptureStreamDelegate& delegate) override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace karvona
