#pragma once

// Named points where a test build can make a file operation fail or end the
// process. The unit tests and their helper programs define
// karvonaFaultAt; the shipped programs leave it undefined, so the weak
// reference is null there and the points cost one comparison.
//
// Protocol: karvonaFaultAt(point, path) is called on the thread doing the
// work just before the step the point names. It returns 0 to go on, or an
// errno value that the step then fails with, as if the system had refused it.
// It may also end the process (a test's child dying mid-operation).

extern "C" int karvonaFaultAt(const char* point, const char* path) __attribute__((weak));

namespace karvona {

// Before the finished temporary copy replaces a destination (replaceWithCopy).
inline constexpr const char* kFaultBeforeReplace = "before-replace";
// Before a finished hidden file of an export of all tracks takes its name.
inline constexpr const char* kFaultBeforePlace = "before-place";

inline int injectedFault(const char* point, const char* path) {
    return karvonaFaultAt ? karvonaFaultAt(point, path) : 0;
}

}  // namespace karvona
