#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // Given a function to call (once, on any thread) when it is done.
    using AloneTask = std::function<void(std::function<void()> finished)>;

    // An empty runner runs each key's tasks at once on the queuing thread.
    explicit KeyedQueue(Runner runner);
    KeyedQueue(const KeyedQueue&) = delete;
    KeyedQueue& operator=(const KeyedQueue&) = delete;

    void run(const std::string& key, std::function<void()> task);

    // Runs `task` once every task queued before it, of any key, is done, and
    // holds every task queued after it until it says it is finished: work on
    // the whole library, ordered with each document's. It starts on the
    // thread that ran the last task before it, or at once on this one.
    void runAlone(AloneTask task);

private:
    struct Held {
        std::optional<std::string> key;  // none: a task run alone
        std::function<void()> task;
        AloneTask alone;
    };
    struct State {
        Runner runner;
        std::mutex mutex;
        // A key's front task is the one running.
        std::map<std::string, std::deque<std::function<void()>>> pending;
        // From runAlone until its task finishes; the task itself until it starts.
        bool aloneActive = false;
        AloneTask alone;
        // What was queued after it, in order.
        std::deque<Held> held;
    };
    static bool enqueue(State& state, const std::string& key, std::function<void()> task);
    static void start(const std::shared_ptr<State>& state, const std::string& key);
    static void drain(const std::shared_ptr<State>& state, const std::string& key);
    static void runAloneTask(const std::shared_ptr<State>& state);
    static void release(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace karvona
