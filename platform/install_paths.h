#pragma once

#include <filesystem>

namespace karvona::platform {

// The staged and the installed tree share one layout, found from the running
// executable: bin/<program>, share/karvona, lib/karvona/web-extensions.
std::filesystem::path executableDirectory();
std::filesystem::path installedResourceDirectory();
std::filesystem::path installedWebExtensionsDirectory();

}  // namespace karvona::platform
