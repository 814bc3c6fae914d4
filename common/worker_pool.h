#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvona {

// A fixed number of worker threads taking tasks from one queue, so slow work
// (a listing, an export) never waits behind the main loop and never starts
// more threads than the machine was given. Destruction runs the tasks
// already queued, then joins the threads.
class WorkerPool {
public:
    WorkerPool(std::string label, unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::function<void()> task);
    // Whether the calling thread is one of the pool's.
    bool isWorkerThread() const;

private:
    void work();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace karvona
