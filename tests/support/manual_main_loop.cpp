/*
 * Runs posted tasks and timers on the calling thread, only inside runUntilIdle() and advance().
 * Other threads may post, as the queue has a mutex; the timers and the clock have none and belong
 * to the driving thread.
 */
#include "support/manual_main_loop.h"

#include <limits>

namespace karvona::testing {

void ManualMainLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

MainLoop::TimerId ManualMainLoop::postAfter(double seconds, Task task) {
    TimerId id = nextId_++;
    timers_[id] = Timer{now_ + seconds, 0, std::move(task)};
    return id;
}

MainLoop::TimerId ManualMainLoop::repeating(double intervalSeconds, Task task) {
    TimerId id = nextId_++;
    timers_[id] = Timer{now_ + intervalSeconds, intervalSeconds, std::move(task)};
    return id;
}

void ManualMainLoop::cancel(TimerId id) { timers_.erase(id); }

void ManualMainLoop::runUntilIdle() {
    for (;;) {
        Task task;
        {
            // Released before the task runs, so that the task can post without deadlock.
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
    }
}

void ManualMainLoop::advance(double seconds) {
    const double end = now_ + seconds;
    runUntilIdle();
    for (;;) {
        TimerId nextTimer = 0;
        double due = std::numeric_limits<double>::infinity();
        for (const auto& [id, timer] : timers_) {
            if (timer.due < due) {
                due = timer.due;
                nextTimer = id;
            }
        }
        // A small tolerance keeps 0.1 s steps from drifting past a due time.
        if (nextTimer == 0 || due > end + 1e-9) break;
        now_ = std::max(now_, due);
        auto it = timers_.find(nextTimer);
        // Copied, then rescheduled or erased before it runs, so the task may cancel its own timer
        // or add others. A 0.1 s repeating timer fires three times within advance(0.3).
        Task task = it->second.task;
        if (it->second.interval > 0)
            it->second.due += it->second.interval;
        else
            timers_.erase(it);
        task();
        runUntilIdle();
    }
    now_ = end;
}

}  // namespace karvona::testing
