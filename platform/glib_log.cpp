#include "platform/glib_log.h"

#include <glib.h>

namespace karvona::platform {

void GLibLog::write(LogLevel level, const std::string& category, const std::string& message) {
    // Errors here are failures of the system around us (capture, files), not
    // programming faults, so they are warnings rather than criticals.
    const GLogLevelFlags glibLevel = level == LogLevel::Error ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE;
    const GLogField fields[] = {
        // journald priorities: warning 4, notice 5, as GLib assigns them.
        {"PRIORITY", level == LogLevel::Error ? "4" : "5", -1},
        {"GLIB_DOMAIN", kLogSubsystem, -1},
        {"CATEGORY", category.c_str(), -1},
        {"MESSAGE", message.c_str(), -1},
    };
    g_log_structured_array(glibLevel, fields, G_N_ELEMENTS(fields));
}

}  // namespace karvona::platform
