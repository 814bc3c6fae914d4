/*
 * Finds out whether the PulseAudio server takes a connection from this process by opening one,
 * driving a private main loop by hand until the context is ready, has failed or has used up three
 * seconds, and printing the answer as key=value lines.
 */
#include "platform/permission_probe.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>

namespace karvona::platform {

bool audioCaptureAllowed() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop),
                                         "Karvona permission probe");  // not translated: gone at once
    bool allowed = false;
    // PA_CONTEXT_NOAUTOSPAWN keeps the probe from starting a sound server itself.
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                allowed = true;
                break;
            }
            // The connecting states count as good, so only a failed or ended context, or the
            // deadline, leaves the loop with false.
            if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() >= deadline) break;
            // Wait at most 100 ms for the next event so the deadline holds.
            pa_mainloop_prepare(loop, 100'000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return allowed;
}

void printPermissionProbe() {
    std::printf("screenRecordingPermission=%s\nmicrophoneUsed=false\n",  // not translated: read by a program
                audioCaptureAllowed() ? "true" : "false");
    std::fflush(stdout);
}

}  // namespace karvona::platform
