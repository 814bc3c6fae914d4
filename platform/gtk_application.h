#pragma once

namespace karvona::platform {

inline constexpr const char* kApplicationId = "com.karvona.safari.tessel";
inline constexpr const char* kNoDisplayMessage =
    "Karvona needs a graphical display; none was found (DISPLAY/WAYLAND_DISPLAY unset or unreachable).";

// Runs the application: one window holding the workspace. Returns the exit
// status; without a display it prints kNoDisplayMessage and returns 1.
int runApplication(int argc, char** argv);

}  // namespace karvona::platform
