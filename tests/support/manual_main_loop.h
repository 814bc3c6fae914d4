#pragma once

#include <map>
#include <mutex>
#include <deque>

#include "common/main_loop.h"

namespace karvona::testing {

// A main loop that runs only when the test says so, on a virtual clock.
class ManualMainLoop : public MainLoop {
public:
    void post(Task task) override;
    TimerId postAfter(double seconds, Task task) override;
    TimerId repeating(double intervalSeconds, Task task) override;
    void cancel(TimerId id) override;
    double wallClock() const override { return wallStart_ + now_; }
    double monotonic() const override { return now_; }

    // Runs posted tasks (and tasks they post) until none is left.
    void runUntilIdle();
    // Moves the clock forward, firing due timers in time order and running
    // the tasks they post as they go.
    void advance(double seconds);
    std::size_t pendingTimers() const { return timers_.size(); }
    void setWallClock(double secondsSince1970) { wallStart_ = secondsSince1970 - now_; }

private:
    struct Timer {
        double due;
        double interval;  // 0 for one-shot
        Task task;
    };

    std::mutex mutex_;
    std::deque<Task> posted_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
    double now_ = 0;
    double wallStart_ = 1'767'139'200.0;  // 2025-12-31
};

}  // namespace karvona::testing
