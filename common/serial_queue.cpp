/*
 * Blocks the caller on a promise that the queued wrapper fulfils once the task returns.
 */
#include "common/serial_queue.h"

#include <future>

namespace karvona {

void SerialQueue::sync(const std::function<void()>& task) {
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace karvona
