/*
 * Runs queued tasks on a fixed set of threads, each looping in work(): wait for the condition,
 * take the oldest task under the mutex, run it once the mutex is released. The mutex guards the
 * queue and the stopping flag.
 */
#include "common/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace karvona {

WorkerPool::WorkerPool(std::string label, unsigned threads) : label_(std::move(label)) {
    // A count of 0 still starts one thread, or tasks would wait forever.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::run(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool WorkerPool::isWorkerThread() const {
    const auto self = std::this_thread::get_id();
    for (const auto& thread : threads_)
        if (thread.get_id() == self) return true;
    return false;
}

void WorkerPool::work() {
    // Linux thread names hold 15 characters; the end of the label tells them apart.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue ends the wait only when stopping, so threads leave after the queue is
            // drained.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace karvona
