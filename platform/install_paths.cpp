#include "platform/install_paths.h"

#include <system_error>

namespace karvona::platform {

std::filesystem::path executableDirectory() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
}

std::filesystem::path installedResourceDirectory() {
    return (executableDirectory() / ".." / "share" / "karvona").lexically_normal();
}

std::filesystem::path installedWebExtensionsDirectory() {
    return (executableDirectory() / ".." / "lib" / "karvona" / "web-extensions").lexically_normal();
}

}  // namespace karvona::platform
