#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace karvona::platform {

// A toplevel window in the desktop portal's notation for a dialog's parent
// ("x11:<hex id>"); empty where there is none to name (Wayland, or no window).
std::string portalParentWindow(GtkWidget* window);

}  // namespace karvona::platform
