#pragma once

#include <stdexcept>
#include <string>

namespace karvona {

// The one user-facing failure of the system: its message is exactly what the
// user is shown.
class RecorderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure reported by an operating-system or library service (file system,
// audio files, JSON parsing). It is passed through to the user unchanged and
// shown by its own description.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, long code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

// Error domain of POSIX errno values.
inline constexpr const char* kPosixErrorDomain = "posix";

// A file-system failure described as "<action> “<path>”: <strerror>."
[[noreturn]] void throwFileError(int err, const std::string& action, const std::string& path);
PlatformError fileError(int err, const std::string& action, const std::string& path);

}  // namespace karvona
