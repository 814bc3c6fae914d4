/*
 * Keeps the test build's one fault decision in a function-local static: ScopedFault sets and
 * clears it, and the C hook karvonaFaultAt asks it, answering 0 when none is set.
 */
#include "support/fault_points.h"

#include "common/fault_points.h"

namespace karvona::testing {
namespace {

ScopedFault::Decision& current() {
    static ScopedFault::Decision decision;
    return decision;
}

}  // namespace

ScopedFault::ScopedFault(Decision decision) { current() = std::move(decision); }
ScopedFault::~ScopedFault() { current() = nullptr; }

}  // namespace karvona::testing

extern "C" int karvonaFaultAt(const char* point, const char* path) {
    const auto& decision = karvona::testing::current();
    return decision ? decision(point, path) : 0;
}
