/*
 * Hosts the GTK side of the application: run() filters the arguments, opens the display and
 * connects GApplication's signals, whose handlers pass what happens on to the ApplicationEvents
 * given to it. The handlers and the host's methods share one State, reached through a raw pointer,
 * which holds the services, the windows and the menu. Startup comes first and makes the actions,
 * menu, notifier and shortcut; activate or open then launches. showWorkspace needs that menu for
 * the window it builds, and shutdown destroys the window.
 */
#include "platform/gtk_application.h"
#include "common/text.h"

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

#include "common/worker_pool.h"
#include "identify/recognition_service.h"
#include "library/recording_library.h"
#include "platform/command_line.h"
#include "platform/gio_desktop_services.h"
#include "platform/gio_link_opener.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/gnotification_notifier.h"
#include "platform/gio_media_players.h"
#include "platform/gtk_folder_dialog.h"
#include "platform/gtk_save_dialog.h"
#include "platform/install_paths.h"
#include "platform/key_file_preference_store.h"
#include "platform/permission_probe.h"
#include "platform/portal_global_shortcut.h"
#include "platform/portal_parent_window.h"
#include "platform/pulse_capture.h"
#include "platform/soup_http_transport.h"
#include "platform/start_marks.h"
#include "platform/unix_socket_messenger.h"
#include "platform/webkit_web_view_host.h"

// Made by glib-compile-resources from resources.gresource.xml.
extern "C" void karvona_platform_register_resource(void);

namespace karvona::platform {

namespace {

// The libraries' versions are the ones loaded at run time, which may differ
// from those the program was built with.
std::string aboutText() {
    const std::string lame = get_lame_version();
    return std::string(_("Karvona \u2014 browser audio recorder")) + "\n" + versionLine() + "\n\n" +
           // TRANSLATORS: %1$s is the version of LAME, %2$s of FFmpeg, %3$s of libpulse.
           formatText(_("Runs with LAME %1$s, FFmpeg %2$s and the sound server library libpulse %3$s."), lame,
                      av_version_info(), pa_get_library_version()) +
           "\n\n" +
           // TRANSLATORS: %s is the version of LAME.
           formatText(_("MP3 encoding uses LAME %s, licensed under the GNU Library General Public License version 2 "
                        "or later. Licence notices, corresponding source and build instructions are included with "
                        "this app."),
                      lame);
}

}  // namespace

// The services live as long as the host; the controller, which the
// application owns, goes at shutdown, before them.
struct DesktopHost::State {
    GtkApplication* application = nullptr;
    ApplicationEvents* events = nullptr;
    // Stands above mediaPlayers and onlineLookup because both are constructed with a reference to
    // it; destruction in reverse order then takes them, and the workers, away before the loop.
    GLibMainLoop loop;
    // Read while recognition below is being initialised, so it has to be constructed earlier.
    KeyFilePreferenceStore preferences;
    GioDesktopServices desktop;
    GLibLog log;
    PulseCaptureService capture;
    UnixSocketMessenger messenger;
    GtkSaveDialog saveDialog;
    GtkFolderDialog folderDialog;
    GioMediaPlayerWatcher mediaPlayers{loop};
    // Indexes the user's music in the background from launch on.
    CatalogueRecognitionService recognition{CatalogueOptions{
        identificationCatalogueFolder(preferences.string(kIdentificationCatalogueFolderKey)), {}, true}};
    SoupHttpTransport http;
    OnlineLookupService onlineLookup{loop, http, identificationCacheDirectory() / "online-lookup"};
    // This and the shortcut stay null until startup runs connectDesktop, so their accessors can
    // return null before that.
    std::unique_ptr<GNotificationNotifier> notifier;
    std::unique_ptr<PortalGlobalShortcut> globalShortcut;
    WorkerPool workers{"karvona-work", 3};
    // Null until showWorkspace builds the window and again after shutdown; activate takes null to
    // mean that it has to launch.
    GtkWidget* window = nullptr;
    GtkWidget* aboutWindow = nullptr;
    // Holds the reference newPrimaryMenu returns; the host's destructor releases it.
    GMenuModel* primaryMenu = nullptr;
};

namespace {

using State = DesktopHost::State;

void onOpenThirdParty(GtkButton*, gpointer data) { static_cast<State*>(data)->events->openThirdPartySources(); }
void onCloseAbout(GtkButton*, gpointer data) { static_cast<State*>(data)->events->closeAbout(); }

gboolean onCloseRequest(GtkWindow*, gpointer data) {
    // TRUE keeps the window while a quit winds the controller down.
    return static_cast<State*>(data)->events->windowShouldClose() ? FALSE : TRUE;
}

// Notifications and the global shortcut, on the bus the application is on.
void connectDesktop(State& state) {
    GApplication* application = G_APPLICATION(state.application);
    // The page tells the same while the user looks at the window.
    state.notifier = std::make_unique<GNotificationNotifier>(application, [&state] {
        // Looked up at each notification, because the window does not exist yet when startup makes
        // the notifier. A window that is visible but behind the active one does not count, so the
        // notification still goes out.
        return state.window && gtk_widget_get_visible(state.window) && gtk_window_is_active(GTK_WINDOW(state.window));
    });
    state.globalShortcut = std::make_unique<PortalGlobalShortcut>(g_application_get_dbus_connection(application),
                                                                  PortalGlobalShortcut::Options{kApplicationId});
    state.globalShortcut->setParentWindow([&state] { return portalParentWindow(state.window); });
}

// The first activation launches. Starting the program again sends another activation to the
// running instance, which finds its window and reopens.
void activate(GtkApplication*, gpointer data) {
    startMark("activate");
    auto* state = static_cast<State*>(data);
    if (state->window) {
        state->events->reopen();
        return;
    }
    state->events->launch();
}

void open(GApplication*, GFile** files, int count, const char*, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        // A URI of a scheme GIO does not know comes back exactly as given.
        char* uri = g_file_get_uri(files[i]);
        links.emplace_back(uri);
        g_free(uri);
    }
    // Links that launch the application are queued before the window exists.
    state->events->openURLs(links);
    // Runs for links sent to a running application too, so launch() can be reached more than once.
    state->events->launch();
}

void shutdown(GtkApplication*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->events->shutdown();
    if (state->window) gtk_window_destroy(GTK_WINDOW(state->window));
    state->window = nullptr;
}

void onQuit(GSimpleAction*, GVariant*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // With any other reply the application keeps running, and terminate() can quit it later.
    if (state->events->shouldTerminate() == TerminateReply::Now) g_application_quit(G_APPLICATION(state->application));
}

void onAbout(GSimpleAction*, GVariant*, gpointer data) { static_cast<State*>(data)->events->showAbout(); }

// A click on a notification, possibly before anything was launched.
void onOpenRecording(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->events->launch();
    // The action is registered with type "s", so a parameter that arrives is a string. Launching
    // comes first so that a click that started the program has its request follow the launch.
    if (parameter) state->events->openRecording(g_variant_get_string(parameter, nullptr));
}

// The same for a notification of exported tracks: the folder they went to.
void onOpenExportFolder(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->events->launch();
    if (parameter) state->events->openExportFolder(g_variant_get_string(parameter, nullptr));
}

// GApplication emits this once in the primary instance, ahead of activate and open, so the
// actions, menu, notifier and shortcut exist by the time a launch can need them.
void startup(GtkApplication* application, gpointer data) {
    startMark("startup");
    WebKitWebViewHost::prepareRendering();
    startMark("rendering-chosen");
    // An entry starts with name, handler and parameter type. A null type means the action takes no
    // parameter; "s" matches the string target the notifier attaches.
    const GActionEntry actions[] = {
        {"quit", onQuit, nullptr, nullptr, nullptr, {}},
        {"about", onAbout, nullptr, nullptr, nullptr, {}},
        {kOpenRecordingAction, onOpenRecording, "s", nullptr, nullptr, {}},
        {kOpenExportFolderAction, onOpenExportFolder, "s", nullptr, nullptr, {}},
    };
    // The last argument becomes the data the handlers receive. GLib copies the names, so the array
    // may be local.
    g_action_map_add_action_entries(G_ACTION_MAP(application), actions, G_N_ELEMENTS(actions), data);
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quitAccels);

    auto* state = static_cast<State*>(data);
    state->primaryMenu = newPrimaryMenu();
    connectDesktop(*state);
}

}  // namespace

// Returns a new reference that the caller owns. An underscore in a label marks its mnemonic, so
// "_Quit" answers to Q; the "win." and "app." prefixes say whether the window or the application
// carries the action.
GMenuModel* newPrimaryMenu() {
    // GTK gives every window the Keyboard Shortcuts window (win.show-help-overlay,
    // Ctrl+?) from the application's resources.
    GMenu* menu = g_menu_new();
    GMenu* windowSection = g_menu_new();
    g_menu_append(windowSection, _("_Keyboard Shortcuts"), "win.show-help-overlay");
    g_menu_append(windowSection, _("_About Karvona"), "app.about");
    GMenu* quitSection = g_menu_new();
    g_menu_append(quitSection, _("_Quit"), "app.quit");
    // Unlabelled sections are set apart by a separator, which keeps Quit away from the other
    // entries.
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(windowSection));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(quitSection));
    g_object_unref(windowSection);
    g_object_unref(quitSection);
    return G_MENU_MODEL(menu);
}

// The button takes its own reference to the model, so primaryMenu stays the caller's. The bar
// comes back with a floating reference, which the window adopts with its title bar.
GtkWidget* newHeaderBar(GMenuModel* primaryMenu) {
    GtkWidget* header = gtk_header_bar_new();
    GtkWidget* menuButton = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), primaryMenu);
    // F10 opens it, as in every GNOME application.
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(menuButton), TRUE);
    gtk_widget_set_tooltip_text(menuButton, _("Main Menu"));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menuButton);
    return header;
}

// The probe is looked for across the whole command line first and so wins over the other options:
// for --version --permission-probe the loop passes i = 1, matches at i = 2 and returns 0 before
// commandLineAnswer is asked.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--permission-probe") == 0) {
            printPermissionProbe();
            return 0;
        }
    }
    if (auto answer = commandLineAnswer(argc, argv)) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

// The state lives on the heap so that its address, which the signal handlers and lambdas keep,
// stays the same for the host's life.
DesktopHost::DesktopHost() : state_(std::make_unique<State>()) {}
DesktopHost::~DesktopHost() {
    if (state_->primaryMenu) g_object_unref(state_->primaryMenu);
}

GLibMainLoop& DesktopHost::loop() { return state_->loop; }
KeyFilePreferenceStore& DesktopHost::preferences() { return state_->preferences; }
GioDesktopServices& DesktopHost::desktop() { return state_->desktop; }
GLibLog& DesktopHost::log() { return state_->log; }
PulseCaptureService& DesktopHost::capture() { return state_->capture; }
UnixSocketMessenger& DesktopHost::messenger() { return state_->messenger; }
GtkSaveDialog& DesktopHost::saveDialog() { return state_->saveDialog; }
GtkFolderDialog& DesktopHost::folderDialog() { return state_->folderDialog; }
GioMediaPlayerWatcher& DesktopHost::mediaPlayers() { return state_->mediaPlayers; }
CatalogueRecognitionService& DesktopHost::recognition() { return state_->recognition; }
OnlineLookupService& DesktopHost::onlineLookup() { return state_->onlineLookup; }
WorkerPool& DesktopHost::workers() { return state_->workers; }
DesktopNotifier* DesktopHost::notifier() { return state_->notifier.get(); }
GlobalShortcut* DesktopHost::globalShortcut() { return state_->globalShortcut.get(); }

void DesktopHost::startGlobalShortcut() {
    if (state_->globalShortcut) state_->globalShortcut->start();
}

// Has to come after startup, which sets the menu used here. The window is built but stays hidden
// until presentMainWindow; a null web leaves it without content.
void DesktopHost::showWorkspace(WebKitWebViewHost* web) {
    if (state_->window) return;
    GtkWidget* window = gtk_application_window_new(state_->application);
    gtk_window_set_title(GTK_WINDOW(window), "Karvona");
    gtk_window_set_default_size(GTK_WINDOW(window), WebKitWebViewHost::kWidth, WebKitWebViewHost::kHeight);
    gtk_window_set_titlebar(GTK_WINDOW(window), newHeaderBar(state_->primaryMenu));
    if (web) {
        // The smallest workspace the page is laid out for.
        gtk_widget_set_size_request(web->widget(), 940, 680);
        gtk_window_set_child(GTK_WINDOW(window), web->widget());
    }
    g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), state_.get());
    // From here on activate reopens rather than launches, and a second showWorkspace returns at
    // once.
    state_->window = window;
    state_->saveDialog.setParent(GTK_WINDOW(window));
    state_->folderDialog.setParent(GTK_WINDOW(window));
}

void DesktopHost::presentMainWindow() {
    if (state_->window) gtk_window_present(GTK_WINDOW(state_->window));
}

// Quits without asking shouldTerminate, as onQuit does; the shutdown signal still follows.
void DesktopHost::terminate() { g_application_quit(G_APPLICATION(state_->application)); }

void DesktopHost::createAboutWindow() {
    GtkWidget* about = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(about), _("About Karvona"));
    gtk_window_set_default_size(GTK_WINDOW(about), 540, 260);
    gtk_window_set_resizable(GTK_WINDOW(about), FALSE);
    // Closing hides the window instead of destroying it, so aboutWindow stays valid and can be
    // presented again.
    gtk_window_set_hide_on_close(GTK_WINDOW(about), TRUE);
    if (state_->window) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(state_->window));
    // Belonging to the application makes its accelerators, such as Ctrl+Q, work in this window
    // too.
    gtk_application_add_window(state_->application, GTK_WINDOW(about));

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
    GtkWidget* sources = gtk_button_new_with_label(_("Open licences and source\u2026"));
    g_signal_connect(sources, "clicked", G_CALLBACK(onOpenThirdParty), state_.get());
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The empty box takes the spare width and so pushes Close to the far end.
    gtk_widget_set_hexpand(spacer, TRUE);
    GtkWidget* close = gtk_button_new_with_label(_("Close"));
    g_signal_connect(close, "clicked", G_CALLBACK(onCloseAbout), state_.get());
    gtk_box_append(GTK_BOX(buttons), sources);
    gtk_box_append(GTK_BOX(buttons), spacer);
    gtk_box_append(GTK_BOX(buttons), close);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(GTK_WINDOW(about), box);
    // A selectable label that takes the focus shows all its text selected.
    gtk_window_set_focus(GTK_WINDOW(about), close);
    state_->aboutWindow = about;
}

void DesktopHost::presentAboutWindow() {
    if (state_->aboutWindow) gtk_window_present(GTK_WINDOW(state_->aboutWindow));
}

void DesktopHost::closeAboutWindow() {
    if (state_->aboutWindow) gtk_window_close(GTK_WINDOW(state_->aboutWindow));
}

void DesktopHost::openFolder(const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    state_->desktop.openURI(uri);
    g_free(uri);
    g_object_unref(file);
}

int DesktopHost::run(int argc, char** argv, ApplicationEvents& events) {
    // The extension handler says whether a link should raise the window; the
    // command in the link decides that here, so the hints are dropped.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
        if (i == 0 || (std::strcmp(argv[i], kActivateOption) != 0 && std::strcmp(argv[i], kBackgroundOption) != 0))
            arguments.push_back(argv[i]);
    // C argument arrays end in a null pointer that the count leaves out. For a program name, one
    // hint and one link, argc is 3, two entries are kept, the null makes the vector 3 long and
    // g_application_run is told 2.
    arguments.push_back(nullptr);

    // The locale is set already (setUpLanguage), with numbers kept in the C form.
    gtk_disable_setlocale();
    WebKitWebViewHost::prepareDisplay();
    // GTK would abort later without a display; say why instead.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s\n", _(kNoDisplayMessage));
        return 1;
    }
    startMark("gtk-ready");
    g_set_application_name("Karvona");
    // Found without an install to the system too: staged, or under /opt.
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                   installedIconDirectory().c_str());
    gtk_window_set_default_icon_name(kApplicationId);

    // Set ahead of g_application_run, since the handlers use the pointer without testing it.
    state_->events = &events;
    // Registered before the application starts up, when GTK looks there for the Keyboard Shortcuts
    // window.
    karvona_platform_register_resource();
    // With this flag links on the command line arrive through the open signal; a bare start
    // arrives through activate. The id makes the application unique on the session bus, so a
    // second start passes its request to the first and ends.
    GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
    state_->application = application;
    g_signal_connect(application, "startup", G_CALLBACK(startup), state_.get());
    g_signal_connect(application, "activate", G_CALLBACK(activate), state_.get());
    g_signal_connect(application, "open", G_CALLBACK(open), state_.get());
    g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), state_.get());
    const int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(arguments.size() - 1), arguments.data());
    g_object_unref(application);
    state_->application = nullptr;
    return status;
}

}  // namespace karvona::platform
