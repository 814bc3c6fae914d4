#pragma once

#include <functional>
#include <string>

#include "common/worker_pool.h"

namespace karvona {

// One named worker thread running tasks in the order they were queued.
// Destruction runs the tasks already queued, then joins the thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)), worker_(label_, 1) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task) { worker_.run(std::move(task)); }
    // Runs task on the queue and waits for it; never call from the queue itself.
    void sync(const std::function<void()>& task);
    bool isCurrent() const { return worker_.isWorkerThread(); }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    WorkerPool worker_;
};

}  // namespace karvona
