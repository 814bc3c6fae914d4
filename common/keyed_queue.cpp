#include "common/keyed_queue.h"

namespace karvona {

KeyedQueue::KeyedQueue(Runner runner) : runner_(std::move(runner)) {}

void KeyedQueue::run(const std::string& key, std::function<void()> task) {
    {
        std::lock_guard guard(state_->mutex);
        auto& queue = state_->pending[key];
        queue.push_back(std::move(task));
        // The key's worker takes it when it is done with the ones before.
        if (queue.size() > 1) return;
    }
    auto job = [state = state_, key] { drain(state, key); };
    if (runner_)
        runner_(std::move(job));
    else
        job();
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
        std::lock_guard guard(state->mutex);
        auto found = state->pending.find(key);
        found->second.pop_front();
        if (found->second.empty()) {
            state->pending.erase(found);
            return;
        }
    }
}

}  // namespace karvona
