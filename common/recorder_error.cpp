#include "common/recorder_error.h"

#include <cstring>

#include "common/text.h"

namespace karvona {

PlatformError fileError(int err, const std::string& action, const std::string& path) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // TRANSLATORS: %1$s is what failed ("Could not read"), %2$s a file's path, %3$s the system's reason.
    return PlatformError(kPosixErrorDomain, err, formatText(_("%1$s \u201C%2$s\u201D: %3$s."), action, path, text));
}

void throwFileError(int err, const std::string& action, const std::string& path) { throw fileError(err, action, path); }

}  // namespace karvona
