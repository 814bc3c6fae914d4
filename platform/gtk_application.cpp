#include "platform/gtk_application.h"

#include <gtk/gtk.h>
#include <lame/lame.h>
#include <pulse/version.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "identify/recognition_service.h"
#include "library/recording_library.h"
#include "platform/gio_desktop_services.h"
#include "platform/gio_link_opener.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/gio_media_players.h"
#include "platform/gtk_folder_dialog.h"
#include "platform/gtk_save_dialog.h"
#include "platform/install_paths.h"
#include "platform/key_file_preference_store.h"
#include "platform/permission_probe.h"
#include "platform/pulse_capture.h"
#include "platform/unix_socket_messenger.h"
#include "platform/webkit_web_view_host.h"
#include "workspace/view_controller.h"

namespace karvona::platform {

namespace {

// The libraries' versions are the ones loaded at run time, which may differ
// from those the program was built with.
std::string aboutText() {
    const std::string lame = get_lame_version();
    return "Karvona \u2014 browser audio recorder\n\nRuns with LAME " + lame + ", FFmpeg " + av_version_info() +
           " and the sound server library libpulse " + pa_get_library_version() +
           ".\n\nMP3 encoding uses LAME " + lame +
           ", licensed under the GNU Library General Public License version 2 or later. Licence notices, "
           "corresponding source and build instructions are included with this app.";
}

struct Shell;

// The desktop side of the application delegate: the windows and quitting.
class GtkShell : public ApplicationShell {
public:
    explicit GtkShell(Shell& shell) : shell_(shell) {}
    void presentMainWindow() override;
    void terminate() override;
    void createAboutWindow() override;
    void presentAboutWindow() override;
    void closeAboutWindow() override;
    void openFolder(const std::filesystem::path& folder) override;

private:
    Shell& shell_;
};

// The services live as long as the application; the controller goes first.
struct Shell {
    GtkApplication* application = nullptr;
    GLibMainLoop loop;
    KeyFilePreferenceStore preferences;
    GioDesktopServices desktop;
    GLibLog log;
    PulseCaptureService capture;
    UnixSocketMessenger messenger;
    GtkSaveDialog saveDialog;
    GtkFolderDialog folderDialog;
    GioMediaPlayerWatcher mediaPlayers{loop};
    // Indexes the user's music in the background from launch on.
    CatalogueRecognitionService recognition{
        CatalogueOptions{identificationCatalogueFolder(preferences.string(kIdentificationCatalogueFolderKey)), {}, true}};
    GtkShell gtkShell{*this};
    AppDelegate delegate{loop, log, installedResourceDirectory()};
    WebKitWebViewHost* web = nullptr;  // owned by the controller
    std::unique_ptr<ViewController> controller;
    GtkWidget* window = nullptr;
    GtkWidget* aboutWindow = nullptr;
    bool launched = false;
};

void GtkShell::presentMainWindow() {
    if (shell_.window) gtk_window_present(GTK_WINDOW(shell_.window));
}

void GtkShell::terminate() { g_application_quit(G_APPLICATION(shell_.application)); }

void onOpenThirdParty(GtkButton*, gpointer data) { static_cast<Shell*>(data)->delegate.openThirdPartySources(); }
void onCloseAbout(GtkButton*, gpointer data) { static_cast<Shell*>(data)->delegate.closeAbout(); }

void GtkShell::createAboutWindow() {
    GtkWidget* about = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(about), "About Karvona");
    gtk_window_set_default_size(GTK_WINDOW(about), 540, 260);
    gtk_window_set_resizable(GTK_WINDOW(about), FALSE);
    gtk_window_set_hide_on_close(GTK_WINDOW(about), TRUE);
    if (shell_.window) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(shell_.window));
    gtk_application_add_window(shell_.application, GTK_WINDOW(about));

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_start(box, 26);
    gtk_widget_set_margin_end(box, 26);
    gtk_widget_set_margin_top(box, 28);
    gtk_widget_set_margin_bottom(box, 24);
    GtkWidget* label = gtk_label_new(aboutText().c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_vexpand(label, TRUE);
    gtk_box_append(GTK_BOX(box), label);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* sources = gtk_button_new_with_label("Open licences and source\u2026");
    g_signal_connect(sources, "clicked", G_CALLBACK(onOpenThirdParty), &shell_);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    GtkWidget* close = gtk_button_new_with_label("Close");
    g_signal_connect(close, "clicked", G_CALLBACK(onCloseAbout), &shell_);
    gtk_box_append(GTK_BOX(buttons), sources);
    gtk_box_append(GTK_BOX(buttons), spacer);
    gtk_box_append(GTK_BOX(buttons), close);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(GTK_WINDOW(about), box);
    // A selectable label that takes the focus shows all its text selected.
    gtk_window_set_focus(GTK_WINDOW(about), close);
    shell_.aboutWindow = about;
}

void GtkShell::presentAboutWindow() {
    if (shell_.aboutWindow) gtk_window_present(GTK_WINDOW(shell_.aboutWindow));
}

void GtkShell::closeAboutWindow() {
    if (shell_.aboutWindow) gtk_window_close(GTK_WINDOW(shell_.aboutWindow));
}

void GtkShell::openFolder(const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    shell_.desktop.openURI(uri);
    g_free(uri);
    g_object_unref(file);
}

gboolean onCloseRequest(GtkWindow*, gpointer data) {
    // TRUE keeps the window while a quit winds the controller down.
    return static_cast<Shell*>(data)->delegate.windowShouldClose() ? FALSE : TRUE;
}

// Builds the window and its controller once, then shows it unless a toolbar
// command is pending.
void launch(Shell& shell) {
    if (shell.launched) return;
    shell.launched = true;

    ViewControllerEnvironment env;
    env.loop = &shell.loop;
    env.defaults = &shell.preferences;
    env.desktop = &shell.desktop;
    env.log = &shell.log;
    env.captureService = &shell.capture;
    env.messenger = &shell.messenger;
    env.saveDialog = &shell.saveDialog;
    env.folderDialog = &shell.folderDialog;
    env.mediaPlayers = &shell.mediaPlayers;
    env.recognition = &shell.recognition;
    env.activateApplication = [&shell] { shell.gtkShell.presentMainWindow(); };
    env.resourceDirectory = installedResourceDirectory();
    env.openLibrary = [] { return std::make_unique<RecordingLibrary>(); };
    env.makeWebView = [&shell](WebViewDelegate& delegate) -> std::unique_ptr<WebView> {
        auto web = std::make_unique<WebKitWebViewHost>(delegate, installedWebExtensionsDirectory());
        shell.web = web.get();
        return web;
    };
    shell.recognition.startIndexing();
    shell.controller = std::make_unique<ViewController>(std::move(env));
    shell.controller->loadView();

    GtkWidget* window = gtk_application_window_new(shell.application);
    gtk_window_set_title(GTK_WINDOW(window), "Karvona");
    gtk_window_set_default_size(GTK_WINDOW(window), WebKitWebViewHost::kWidth, WebKitWebViewHost::kHeight);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    if (shell.web) {
        // The smallest workspace the page is laid out for.
        gtk_widget_set_size_request(shell.web->widget(), 940, 680);
        gtk_window_set_child(GTK_WINDOW(window), shell.web->widget());
    }
    g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), &shell);
    shell.window = window;
    shell.saveDialog.setParent(GTK_WINDOW(window));
    shell.folderDialog.setParent(GTK_WINDOW(window));
    shell.delegate.didFinishLaunching(*shell.controller, shell.gtkShell);
}

void activate(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->launched) {
        shell->delegate.handleReopen();
        return;
    }
    launch(*shell);
}

void open(GApplication*, GFile** files, int count, const char*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        // A URI of a scheme GIO does not know comes back exactly as given.
        char* uri = g_file_get_uri(files[i]);
        links.emplace_back(uri);
        g_free(uri);
    }
    // Links that launch the application are queued before the window exists.
    shell->delegate.openURLs(links);
    launch(*shell);
}

void shutdown(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->controller.reset();
    shell->web = nullptr;
    if (shell->window) gtk_window_destroy(GTK_WINDOW(shell->window));
    shell->window = nullptr;
}

void onQuit(GSimpleAction*, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->delegate.applicationShouldTerminate() == TerminateReply::Now)
        g_application_quit(G_APPLICATION(shell->application));
}

void onAbout(GSimpleAction*, GVariant*, gpointer data) { static_cast<Shell*>(data)->delegate.showAbout(); }

void startup(GtkApplication* application, gpointer data) {
    const GActionEntry actions[] = {
        {"quit", onQuit, nullptr, nullptr, nullptr, {}},
        {"about", onAbout, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(application), actions, G_N_ELEMENTS(actions), data);
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quitAccels);

    GMenu* bar = g_menu_new();
    GMenu* menu = g_menu_new();
    GMenu* aboutSection = g_menu_new();
    g_menu_append(aboutSection, "About Karvona", "app.about");
    GMenu* quitSection = g_menu_new();
    g_menu_append(quitSection, "Quit Karvona", "app.quit");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(aboutSection));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(quitSection));
    g_menu_append_submenu(bar, "Karvona", G_MENU_MODEL(menu));
    gtk_application_set_menubar(application, G_MENU_MODEL(bar));
    g_object_unref(aboutSection);
    g_object_unref(quitSection);
    g_object_unref(menu);
    g_object_unref(bar);
}

}  // namespace

int runApplication(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--permission-probe") == 0) {
            printPermissionProbe();
            return 0;
        }
    }
    // The extension handler says whether a link should raise the window; the
    // command in the link decides that here, so the hints are dropped.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
        if (i == 0 || (std::strcmp(argv[i], kActivateOption) != 0 && std::strcmp(argv[i], kBackgroundOption) != 0))
            arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    // GTK would abort later without a display; say why instead.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        return 1;
    }
    g_set_application_name("Karvona");

    auto shell = std::make_unique<Shell>();
    GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
    shell->application = application;
    g_signal_connect(application, "startup", G_CALLBACK(startup), shell.get());
    g_signal_connect(application, "activate", G_CALLBACK(activate), shell.get());
    g_signal_connect(application, "open", G_CALLBACK(open), shell.get());
    g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), shell.get());
    const int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(arguments.size() - 1), arguments.data());
    g_object_unref(application);
    return status;
}

}  // namespace karvona::platform
