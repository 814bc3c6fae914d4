#pragma once

#include <filesystem>

namespace karvona::platform {

// The staged and every installed tree share one layout, found from the
// running executable, so the same build runs from the build folder, from
// /usr or from /opt/karvona:
//   <root>/bin/karvona                       the application
//   <root>/lib/karvona/extension/            the browser's native messaging hosts
//   <root>/lib/karvona/web-extensions/       the web process bridge
//   <root>/share/karvona/                    the page, notices, browser extension
//   <root>/share/icons/                      the application icon
std::filesystem::path executableDirectory();
// <root>, from a program in bin/ or lib/karvona/extension/.
std::filesystem::path installRoot();
std::filesystem::path installedResourceDirectory();
std::filesystem::path installedWebExtensionsDirectory();
std::filesystem::path installedIconDirectory();

}  // namespace karvona::platform
