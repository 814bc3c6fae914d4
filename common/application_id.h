#pragma once

namespace karvona {

// The one name the desktop knows the application by: its D-Bus name, the
// desktop entry, icon and AppStream id, the log domain and the sound server's
// application id.
inline constexpr const char* kApplicationId = "app.karvona.Karvona";

}  // namespace karvona
