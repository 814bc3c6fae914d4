#include "platform/start_marks.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace karvona::platform {

bool startMarksEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KARVONA_START_MARKS");
        return value && *value;
    }();
    return enabled;
}

void startMark(std::string_view step) {
    if (!startMarksEnabled()) return;
    static std::mutex mutex;
    static std::set<std::string, std::less<>> seen;
    const std::lock_guard lock(mutex);
    if (!seen.emplace(step).second) return;
    std::fprintf(stderr, "karvona-start %.*s %lld\n",  // not translated: read by the benchmark
                 static_cast<int>(step.size()), step.data(), static_cast<long long>(g_get_real_time() / 1000));
}

}  // namespace karvona::platform
