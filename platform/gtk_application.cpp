#include "platform/gtk_application.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "library/recording_library.h"
#include "platform/gio_desktop_services.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/install_paths.h"
#include "platform/key_file_preference_store.h"
#include "platform/webkit_web_view_host.h"
#include "workspace/view_controller.h"

namespace karvona::platform {

namespace {

// The services live as long as the application; the controller goes first.
struct Shell {
    GLibMainLoop loop;
    KeyFilePreferenceStore preferences;
    GioDesktopServices desktop;
    GLibLog log;
    WebKitWebViewHost* web = nullptr;  // owned by the controller
    std::unique_ptr<ViewController> controller;
    GtkWidget* window = nullptr;
};

void activate(GtkApplication* application, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        gtk_window_present(GTK_WINDOW(shell->window));
        return;
    }

    ViewControllerEnvironment env;
    env.loop = &shell->loop;
    env.defaults = &shell->preferences;
    env.desktop = &shell->desktop;
    env.log = &shell->log;
    env.resourceDirectory = installedResourceDirectory();
    env.openLibrary = [] { return std::make_unique<RecordingLibrary>(); };
    env.makeWebView = [shell](WebViewDelegate& delegate) -> std::unique_ptr<WebView> {
        auto web = std::make_unique<WebKitWebViewHost>(delegate, installedWebExtensionsDirectory());
        shell->web = web.get();
        return web;
    };
    shell->controller = std::make_unique<ViewController>(std::move(env));
    shell->controller->loadView();

    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Karvona");
    gtk_window_set_default_size(GTK_WINDOW(window), WebKitWebViewHost::kWidth, WebKitWebViewHost::kHeight);
    if (shell->web) {
        // The smallest workspace the page is laid out for.
        gtk_widget_set_size_request(shell->web->widget(), 940, 680);
        gtk_window_set_child(GTK_WINDOW(window), shell->web->widget());
    }
    shell->window = window;
    gtk_window_present(GTK_WINDOW(window));
}

void shutdown(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->controller.reset();
    shell->web = nullptr;
    if (shell->window) gtk_window_destroy(GTK_WINDOW(shell->window));
    shell->window = nullptr;
}

void quit(GSimpleAction*, GVariant*, gpointer application) { g_application_quit(G_APPLICATION(application)); }

void startup(GtkApplication* application, gpointer) {
    GSimpleAction* quitAction = g_simple_action_new("quit", nullptr);
    g_signal_connect(quitAction, "activate", G_CALLBACK(quit), application);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quitAction));
    g_object_unref(quitAction);
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quitAccels);
}

}  // namespace

int runApplication(int argc, char** argv) {
    // GTK would abort later without a display; say why instead.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        return 1;
    }
    g_set_application_name("Karvona");

    Shell shell;
    GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "startup", G_CALLBACK(startup), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &shell);
    g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), &shell);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}

}  // namespace karvona::platform
