#pragma once

#include "common/log.h"

namespace karvona::platform {

// GLib structured logging under the subsystem's log domain, with the
// category in its own field (journald where present, stderr otherwise).
class GLibLog : public Log {
public:
    void write(LogLevel level, const std::string& category, const std::string& message) override;
};

}  // namespace karvona::platform
