/*
 * Orders tasks per key with one deque for each busy key, and lets a task run alone act as a
 * barrier across all keys. The first task of an idle key starts a worker, which drains that key's
 * deque and leaves when it is empty. A barrier task waits until no key is busy; whatever is queued
 * meanwhile goes to a held list, which is replayed when the task reports that it is finished. One
 * mutex guards this shared state and is released before any task is called.
 */
#include "common/keyed_queue.h"

#include <atomic>
#include <vector>

namespace karvona {

KeyedQueue::KeyedQueue(Runner runner) { state_->runner = std::move(runner); }

// Call with the mutex held. True means the key was idle and the caller must start a worker; a
// running task still occupies the front, so a second task makes the size 2 and returns false.
bool KeyedQueue::enqueue(State& state, const std::string& key, std::function<void()> task) {
    auto& queue = state.pending[key];
    queue.push_back(std::move(task));
    // The key's worker takes it when it is done with the ones before.
    return queue.size() == 1;
}

void KeyedQueue::start(const std::shared_ptr<State>& state, const std::string& key) {
    // The job shares ownership of the state, which therefore outlives the queue object if need be.
    auto job = [state, key] { drain(state, key); };
    if (state->runner)
        state->runner(std::move(job));
    else
        job();
}

void KeyedQueue::run(const std::string& key, std::function<void()> task) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->aloneActive) {
            state_->held.push_back({key, std::move(task), {}});
            return;
        }
        if (!enqueue(*state_, key, std::move(task))) return;
    }
    // Called outside the lock: an empty runner drains right here, and drain locks the same mutex.
    start(state_, key);
}

void KeyedQueue::runAlone(AloneTask task) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->aloneActive) {
            state_->held.push_back({std::nullopt, {}, std::move(task)});
            return;
        }
        state_->aloneActive = true;
        state_->alone = std::move(task);
        // Else the last key's worker starts it.
        if (!state_->pending.empty()) return;
    }
    runAloneTask(state_);
}

void KeyedQueue::drain(const std::shared_ptr<State>& state, const std::string& key) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(state->mutex);
            task = std::move(state->pending[key].front());
        }
        // A task that throws must not stop the ones behind it.
        try {
            task();
        } catch (...) {
        }
        // Popping, testing for empty and erasing happen under one lock. Otherwise a task queued in
        // between would count on a worker that is about to leave.
        std::unique_lock guard(state->mutex);
        auto found = state->pending.find(key);
        found->second.pop_front();
        if (found->second.empty()) {
            state->pending.erase(found);
            const bool aloneNext = state->alone && state->pending.empty();
            guard.unlock();
            if (aloneNext) runAloneTask(state);
            return;
        }
    }
}

void KeyedQueue::runAloneTask(const std::shared_ptr<State>& state) {
    AloneTask task;
    {
        std::lock_guard guard(state->mutex);
        task = std::move(state->alone);
        // A moved-from std::function has an unspecified value, so it is cleared for the test in
        // drain.
        state->alone = nullptr;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The flag lets only the first call release the queue, even if the task reports finishing and
    // then throws.
    auto finished = [state, done] {
        if (!done->exchange(true)) release(state);
    };
    try {
        task(finished);
    } catch (...) {
        finished();
    }
}

void KeyedQueue::release(const std::shared_ptr<State>& state) {
    std::vector<std::string> idle;
    bool aloneNext = false;
    {
        std::lock_guard guard(state->mutex);
        state->aloneActive = false;
        // What waited, up to the next task run alone, which waits in turn.
        while (!state->held.empty()) {
            Held item = std::move(state->held.front());
            state->held.pop_front();
            if (!item.key) {
                state->aloneActive = true;
                state->alone = std::move(item.alone);
                // If keys are still pending, the last of their workers starts the task instead, so
                // it starts just once.
                aloneNext = state->pending.empty();
                break;
            }
            // With A1, B1, A2, a task run alone and C1 held, A and B become idle keys to start, A2
            // lines up behind A1, and C1 stays held.
            if (enqueue(*state, *item.key, std::move(item.task))) idle.push_back(*item.key);
        }
    }
    for (const auto& key : idle) start(state, key);
    if (aloneNext) runAloneTask(state);
}

}  // namespace karvona
