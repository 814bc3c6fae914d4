#include "common/recorder_error.h"

#include <cstring>

namespace karvona {

PlatformError fileError(int err, const std::string& action, const std::string& path) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return PlatformError(kPosixErrorDomain, err, action + " \u201C" + path + "\u201D: " + text + ".");
}

void throwFileError(int err, const std::string& action, const std::string& path) { throw fileError(err, action, path); }

}  // namespace karvona
