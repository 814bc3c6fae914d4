/*
 * Finds the installed folders by walking up from the running executable to the root of its tree.
 */
#include "platform/install_paths.h"

#include <system_error>

namespace karvona::platform {

std::filesystem::path executableDirectory() {
    std::error_code error;
    // Resolved, so that a link to the program elsewhere still finds its tree.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the working directory stands in.
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
}

std::filesystem::path installRoot() {
    const auto folder = executableDirectory();
    // From /usr/lib/karvona/extension three steps up give /usr/; from /usr/bin the single step
    // below gives the same.
    if (folder.filename() == "extension") return (folder / ".." / ".." / "..").lexically_normal();
    return (folder / "..").lexically_normal();
}

std::filesystem::path installedResourceDirectory() { return installRoot() / "share" / "karvona"; }

std::filesystem::path installedWebExtensionsDirectory() { return installRoot() / "lib" / "karvona" / "web-extensions"; }

std::filesystem::path installedIconDirectory() { return installRoot() / "share" / "icons"; }

}  // namespace karvona::platform
