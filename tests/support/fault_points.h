#pragma once

#include <functional>
#include <string>

namespace karvona::testing {

// The test build's answer at the fault points of common/fault_points.h:
// while an object lives, its function decides (0 to go on, or an errno).
// One at a time, set and cleared on the test's own thread.
class ScopedFault {
public:
    using Decision = std::function<int(const std::string& point, const std::string& path)>;
    explicit ScopedFault(Decision decision);
    ~ScopedFault();
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace karvona::testing
