// Apart from the rest: the X11 headers define names (Status, None) that clash
// with the application's own.
#include "platform/portal_parent_window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cstdio>

namespace karvona::platform {

std::string portalParentWindow(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (surface && GDK_IS_X11_SURFACE(surface)) {
        char handle[32];
        std::snprintf(handle, sizeof handle, "x11:%lx", static_cast<unsigned long>(gdk_x11_surface_get_xid(surface)));
        return handle;
    }
#endif
    (void)window;
    return "";
}

}  // namespace karvona::platform
