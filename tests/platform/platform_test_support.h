#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/json_helpers.h"

typedef struct _WebKitWebView WebKitWebView;

namespace karvona::platform::testing {

// Set up by the test program's main: this process's private HOME and XDG
// folders live under root().
const std::filesystem::path& root();
// True when GTK could open the display the test command provided.
bool displayAvailable();
// Where the test program's desktop entries record their launches.
std::filesystem::path launchMarker();

inline constexpr double kTimeoutSeconds = 20;

// Runs the default main context until done() holds or the time-out passes.
bool runUntil(const std::function<bool()>& done, double timeoutSeconds = kTimeoutSeconds);

// A fresh, empty folder under root().
std::filesystem::path makeFolder(const std::string& name);
void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);
std::string fileURI(const std::filesystem::path& path);

// Runs the body of an async function in the page's main frame and returns
// its result as JSON ({"timeout": true} if it never finished, {"exception":
// text} if it threw).
Json callAsync(WebKitWebView* view, const std::string& body);

}  // namespace karvona::platform::testing

// Skips nothing: a missing display is a failure of the test command.
#define KARVONA_REQUIRE_DISPLAY()                                                                \
    ASSERT_TRUE(::karvona::platform::testing::displayAvailable())                                \
        << "These tests need a graphical display: run them with DISPLAY set (for example under " \
           "Xvfb) and a D-Bus session."
