#pragma once

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/recorder_error.h"

namespace karvona {

class SerialQueue;

// The one connection of the capture layer to the audio server: a threaded
// main loop and a context on it, reconnected on demand after a failure.
//
// Every libpulse call, and every member below except post(), now() and the
// constructor and destructor, runs with the loop locked: either inside a
// libpulse callback, which holds the lock already, or under a Lock taken on
// another thread. Code outside this layer is never called with the lock
// held; it is reached through post().
class PulseConnection {
public:
    struct Options {
        // libpulse's server string; empty for its usual lookup.
        std::string server;
        std::string clientName;
    };

    // Holds the loop's lock. Never taken on the loop's own thread.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    using Id = std::uint64_t;
    // With the ready context, or with the error that kept it from connecting.
    using ReadyHandler = std::function<void(pa_context* context, const std::optional<PlatformError>& error)>;
    using FailureHandler = std::function<void(const PlatformError& error)>;
    using SinkInputHandler = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;

    explicit PulseConnection(Options options);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Calls `handler` once the context is ready, at once when it is. Returns
    // an id for cancelReady(), 0 when the handler already ran.
    Id whenReady(ReadyHandler handler);
    void cancelReady(Id id);

    // Told once when the ready context fails or the connection closes.
    Id addFailureHandler(FailureHandler handler);
    void removeFailureHandler(Id id);

    // Sink-input events of the ready context; the subscription is made
    // before any ready handler runs, so a listing made by one sees no gap.
    Id addSinkInputHandler(SinkInputHandler handler);
    void removeSinkInputHandler(Id id);

    // The ready context, or null.
    pa_context* context() const;
    pa_mainloop_api* api() const;

    // Runs a task on the connection's callback thread, without the lock.
    void post(std::function<void()> task);
    // Waits for the tasks posted so far, unless called on the callback thread.
    void drainPosted();

    // Seconds on the monotonic clock.
    static double now();
    // The capture layer's error for a libpulse error code.
    static PlatformError errorFor(int code);

private:
    static void onContextState(pa_context* context, void* userdata);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* userdata);
    void connect();
    void failReady(const PlatformError& error);
    void failListeners(const PlatformError& error);

    Options options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    // Failed contexts, released outside their own callbacks.
    std::vector<pa_context*> retired_;
    Id nextId_ = 1;
    std::map<Id, ReadyHandler> readyHandlers_;
    std::map<Id, FailureHandler> failureHandlers_;
    std::map<Id, SinkInputHandler> sinkInputHandlers_;
    std::unique_ptr<SerialQueue> callbacks_;
};

}  // namespace karvona
