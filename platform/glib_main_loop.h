/*
 * Declares a main loop that takes tasks to run at once, after a delay or repeatedly, and names its
 * timers by ids of its own for cancelling.
 */
#pragma once

#include <map>
#include <memory>

#include "common/main_loop.h"

namespace karvona::platform {

// The main loop on GLib's default main context.
class GLibMainLoop : public MainLoop {
public:
    GLibMainLoop();
    ~GLibMainLoop() override;
    // Two copies would share one queue and hold the same GLib source ids.
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;

    void post(Task task) override;
    TimerId postAfter(double seconds, Task task) override;
    TimerId repeating(double intervalSeconds, Task task) override;
    void cancel(TimerId id) override;
    double wallClock() const override;
    double monotonic() const override;

private:
    struct PostQueue;
    struct Timer;

    TimerId addTimer(double seconds, bool repeats, Task task);
    static int fireTimer(void* data);

    std::shared_ptr<PostQueue> posted_;
    std::map<TimerId, unsigned> timers_;  // id -> GLib source id
    TimerId nextTimer_ = 1;
};

}  // namespace karvona::platform
