#pragma once

#include <cstdint>
#include <functional>

namespace karvona {

// The main thread's event loop as the core sees it. On the desktop it is the
// GLib main loop; tests drive a manual loop with a virtual clock.
class MainLoop {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    virtual ~MainLoop() = default;

    // Runs task on a later turn of the main loop. Safe from any thread.
    virtual void post(Task task) = 0;
    // One-shot and repeating timers; main thread only. Ids are never 0.
    virtual TimerId postAfter(double seconds, Task task) = 0;
    virtual TimerId repeating(double intervalSeconds, Task task) = 0;
    // Cancelling an unknown or fired one-shot id does nothing.
    virtual void cancel(TimerId id) = 0;

    // Seconds since 1970-01-01 UTC.
    virtual double wallClock() const = 0;
    // Seconds on a clock that never jumps.
    virtual double monotonic() const = 0;
};

}  // namespace karvona
