/*
 * Assembles the running program from the services of the desktop host. launch fills an environment
 * with the host's services, paths and factories, builds the controller from it, loads its view,
 * puts the web view into the window and only then brings in the delegate. Later events from the
 * host go to the controller or the delegate. The host is held by reference and must outlive this
 * object.
 */
#include "app/application.h"

#include "common/worker_pool.h"
#include "identify/recognition_service.h"
#include "library/recording_library.h"
#include "platform/gio_desktop_services.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/gtk_application.h"
#include "platform/gio_media_players.h"
#include "platform/gtk_folder_dialog.h"
#include "platform/gtk_save_dialog.h"
#include "platform/install_paths.h"
#include "platform/language.h"
#include "platform/key_file_preference_store.h"
#include "platform/pulse_capture.h"
#include "platform/start_marks.h"
#include "platform/unix_socket_messenger.h"
#include "platform/webkit_web_view_host.h"
#include "workspace/view_controller.h"

namespace karvona {

Application::Application(platform::DesktopHost& host)
    : host_(host), delegate_(host.loop(), host.log(), platform::installedResourceDirectory()) {}

Application::~Application() = default;

// Builds the controller and the window once, then shows it unless a toolbar
// command is pending.
void Application::launch() {
    // A second launch would replace the controller that the delegate points to, so repeats return
    // at once.
    if (launched_) return;
    launched_ = true;

    ViewControllerEnvironment env;
    env.notifier = host_.notifier();
    env.globalShortcut = host_.globalShortcut();
    env.loop = &host_.loop();
    env.defaults = &host_.preferences();
    env.desktop = &host_.desktop();
    env.log = &host_.log();
    env.captureService = &host_.capture();
    env.messenger = &host_.messenger();
    env.saveDialog = &host_.saveDialog();
    env.folderDialog = &host_.folderDialog();
    env.mediaPlayers = &host_.mediaPlayers();
    env.recognition = &host_.recognition();
    env.onlineLookup = &host_.onlineLookup();
    env.activateApplication = [this] { host_.presentMainWindow(); };
    env.resourceDirectory = platform::installedResourceDirectory();
    env.languages = platform::userLanguages();
    env.formatLocale = platform::formatLocale();
    // Beside the preferences, and the desktop's autostart folder beside that.
    const std::filesystem::path config = host_.preferences().path().parent_path();
    // Preferences at C/app/prefs put the schedules at C/app/schedules.json and the autostart entry
    // at C/autostart, named after the application id with ".desktop" added.
    env.scheduleFile = config / "schedules.json";
    env.autostartFile = config.parent_path() / "autostart" / (std::string(kApplicationId) + ".desktop");
    env.program = platform::installRoot() / "bin" / "karvona";
    env.runInBackground = [this](std::function<void()> job) { host_.workers().run(std::move(job)); };
    // Opening the library is left to whoever calls this factory, so launch itself doesn't wait for
    // it here. The caller owns the returned library.
    env.openLibrary = [this] {
        LibraryEnvironment library = RecordingLibrary::defaultEnvironment();
        library.log = &host_.log();
        auto opened = std::make_unique<RecordingLibrary>(std::move(library));
        platform::startMark("library-opened");
        return opened;
    };
    env.makeWebView = [this](WebViewDelegate& delegate) -> std::unique_ptr<WebView> {
        auto web = std::make_unique<platform::WebKitWebViewHost>(delegate, platform::installedWebExtensionsDirectory());
        // Only a borrowed pointer is kept; ownership goes to the caller with the return. The
        // factory has to run before showWorkspace below, which reads web_.
        web_ = web.get();
        platform::startMark("web-view-made");
        return web;
    };
    host_.recognition().startIndexing();
    platform::startMark("controller");
    // The environment is moved in, so env must not be used after this line.
    controller_ = std::make_unique<ViewController>(std::move(env));
    controller_->loadView();
    platform::startMark("view-loaded");
    host_.showWorkspace(web_);
    // The delegate may present the window at once, so this follows loadView and showWorkspace,
    // when the content is in place.
    delegate_.didFinishLaunching(*controller_, host_);
    host_.startGlobalShortcut();
    platform::startMark("launched");
}

void Application::reopen() { delegate_.handleReopen(); }
void Application::openURLs(const std::vector<std::string>& urls) { delegate_.openURLs(urls); }

void Application::openRecording(const std::string& id) {
    // Before launch or after shutdown there is no controller, and the request is dropped rather
    // than queued, unlike toolbar links.
    if (controller_) controller_->openRecording(id);
}

void Application::openExportFolder(const std::string& id) {
    if (controller_) controller_->openExportFolder(id);
}

TerminateReply Application::shouldTerminate() { return delegate_.applicationShouldTerminate(); }
bool Application::windowShouldClose() { return delegate_.windowShouldClose(); }
void Application::showAbout() { delegate_.showAbout(); }
void Application::closeAbout() { delegate_.closeAbout(); }
void Application::openThirdPartySources() { delegate_.openThirdPartySources(); }

void Application::shutdown() {
    // The web view goes with the controller that owns it, so the borrowed pointer is cleared
    // straight after.
    controller_.reset();
    web_ = nullptr;
}

}  // namespace karvona
