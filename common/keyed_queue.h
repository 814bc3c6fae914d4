#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace karvona {

// Runs tasks through a runner (the app's worker pool) so that the tasks of
// one key run one at a time, in the order they were queued, while those of
// different keys run side by side: one writer per document, and no document
// work on the main loop. Any thread may queue. Tasks already handed to the
// runner finish even when the queue is gone.
class KeyedQueue {
public:
    using Runner = std::function<void(std::function<void()>)>;

    // An empty runner runs each key's tasks at once on the queuing thread.
    explicit KeyedQueue(Runner runner);
    KeyedQueue(const KeyedQueue&) = delete;
    KeyedQueue& operator=(const KeyedQueue&) = delete;

    void run(const std::string& key, std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        // A key's front task is the one running.
        std::map<std::string, std::deque<std::function<void()>>> pending;
    };
    static void drain(const std::shared_ptr<State>& state, const std::string& key);

    Runner runner_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace karvona
