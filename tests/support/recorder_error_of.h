#pragma once

#include <string>

#include "common/recorder_error.h"

namespace karvona::testing {

// The message of the RecorderError f throws, "" when it throws none.
template <typename F>
std::string recorderErrorOf(F&& f) {
    try {
        f();
    } catch (const RecorderError& e) {
        return e.what();
    }
    return "";
}

}  // namespace karvona::testing
