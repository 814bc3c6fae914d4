#pragma once

#include <string>

#include "common/application_id.h"

namespace karvona {

inline constexpr const char* kLogSubsystem = kApplicationId;

enum class LogLevel { Default, Error };

// The system log. The desktop writes GLib structured log entries; tests
// capture the lines. write() may be called from any thread, also from
// several at once (exports running side by side).
class Log {
public:
    virtual ~Log() = default;
    virtual void write(LogLevel level, const std::string& category, const std::string& message) = 0;
};

}  // namespace karvona
