#include "platform/glib_main_loop.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

namespace karvona::platform {

// Posted tasks keep their order in one queue drained by a single idle source;
// the queue outlives the loop object while a source still points at it.
struct GLibMainLoop::PostQueue {
    std::mutex mutex;
    std::deque<Task> tasks;
    GSource* source = nullptr;  // pending drain, guarded by mutex
    bool closed = false;

    static gboolean drain(gpointer data) {
        auto& queue = **static_cast<std::shared_ptr<PostQueue>*>(data);
        std::deque<Task> batch;
        {
            std::lock_guard lock(queue.mutex);
            batch.swap(queue.tasks);
            g_source_unref(queue.source);
            queue.source = nullptr;
        }
        // Tasks posted while this batch runs wait for the next turn.
        for (auto& task : batch) {
            {
                std::lock_guard lock(queue.mutex);
                if (queue.closed) break;
            }
            task();
        }
        return G_SOURCE_REMOVE;
    }
};

struct GLibMainLoop::Timer {
    GLibMainLoop* loop;
    TimerId id;
    bool repeats;
    Task task;
};

GLibMainLoop::GLibMainLoop() : posted_(std::make_shared<PostQueue>()) {}

GLibMainLoop::~GLibMainLoop() {
    for (const auto& [id, sourceId] : timers_) g_source_remove(sourceId);
    std::lock_guard lock(posted_->mutex);
    posted_->closed = true;
    posted_->tasks.clear();
    if (posted_->source) {
        g_source_destroy(posted_->source);
        g_source_unref(posted_->source);
        posted_->source = nullptr;
    }
}

void GLibMainLoop::post(Task task) {
    std::lock_guard lock(posted_->mutex);
    if (posted_->closed) return;
    posted_->tasks.push_back(std::move(task));
    if (posted_->source) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "karvona posted tasks");
    g_source_set_callback(source, &PostQueue::drain, new std::shared_ptr<PostQueue>(posted_),
                          [](gpointer data) { delete static_cast<std::shared_ptr<PostQueue>*>(data); });
    posted_->source = source;  // keeps the reference g_idle_source_new gave
    g_source_attach(source, g_main_context_default());
}

MainLoop::TimerId GLibMainLoop::postAfter(double seconds, Task task) {
    return addTimer(seconds, false, std::move(task));
}

MainLoop::TimerId GLibMainLoop::repeating(double intervalSeconds, Task task) {
    return addTimer(intervalSeconds, true, std::move(task));
}

MainLoop::TimerId GLibMainLoop::addTimer(double seconds, bool repeats, Task task) {
    double ms = std::isfinite(seconds) ? std::round(seconds * 1000.0) : 0.0;
    // A repeating timer of 0 ms would spin the loop.
    ms = std::clamp(ms, repeats ? 1.0 : 0.0, static_cast<double>(G_MAXUINT));
    const TimerId id = nextTimer_++;
    auto* timer = new Timer{this, id, repeats, std::move(task)};
    const guint sourceId = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &GLibMainLoop::fireTimer,
                                              timer, [](gpointer data) { delete static_cast<Timer*>(data); });
    timers_[id] = sourceId;
    return id;
}

int GLibMainLoop::fireTimer(void* data) {
    auto* timer = static_cast<Timer*>(data);
    GLibMainLoop* loop = timer->loop;
    const TimerId id = timer->id;
    if (!timer->repeats) loop->timers_.erase(id);
    // GLib keeps the callback data alive for the whole dispatch, so the task
    // may cancel its own timer.
    timer->task();
    if (!timer->repeats) return G_SOURCE_REMOVE;
    return loop->timers_.count(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GLibMainLoop::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    const guint sourceId = it->second;
    timers_.erase(it);
    g_source_remove(sourceId);
}

double GLibMainLoop::wallClock() const { return static_cast<double>(g_get_real_time()) / 1e6; }

double GLibMainLoop::monotonic() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

}  // namespace karvona::platform
