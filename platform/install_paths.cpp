#include "platform/install_paths.h"

#include <system_error>

namespace karvona::platform {

std::filesystem::path executableDirectory() {
    std::error_code error;
    // The link resolved: started as bin/karvona, the program still finds lib/karvona.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
}

std::filesystem::path installRoot() {
    auto folder = executableDirectory();
    if (folder.filename() == "extension") folder = folder.parent_path();
    return (folder / ".." / "..").lexically_normal();
}

std::filesystem::path installedResourceDirectory() { return installRoot() / "share" / "karvona"; }

std::filesystem::path installedWebExtensionsDirectory() { return installRoot() / "lib" / "karvona" / "web-extensions"; }

std::filesystem::path installedIconDirectory() { return installRoot() / "share" / "icons"; }

}  // namespace karvona::platform
