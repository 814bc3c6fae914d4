#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/application_id.h"
#include "common/text.h"
#include "workspace/application_shell.h"

typedef struct _GMenuModel GMenuModel;
typedef struct _GtkWidget GtkWidget;

namespace karvona {
class DesktopNotifier;
class GlobalShortcut;
class WorkerPool;
class CatalogueRecognitionService;
class OnlineLookupService;
class PulseCaptureService;
class UnixSocketMessenger;
}  // namespace karvona

namespace karvona::platform {

class GLibMainLoop;
class GLibLog;
class GioDesktopServices;
class GioMediaPlayerWatcher;
class GtkFolderDialog;
class GtkSaveDialog;
class KeyFilePreferenceStore;
class WebKitWebViewHost;

// The main window's primary menu: Keyboard Shortcuts, About Karvona, Quit.
GMenuModel* newPrimaryMenu();
// The main window's header bar, with the primary menu's button at its end.
GtkWidget* newHeaderBar(GMenuModel* primaryMenu);

inline constexpr const char* kNoDisplayMessage =
    N_("Karvona needs a graphical display; none was found (DISPLAY/WAYLAND_DISPLAY unset or unreachable).");

// What the program does before any display is needed: the permission probe,
// --version and --help. Returns the exit status when the command line was
// answered, none when the application is to run.
std::optional<int> answerCommandLine(int argc, char** argv);

// The desktop side of the application: the GTK application, the main window
// with its header bar and primary menu, the Keyboard Shortcuts and About
// windows, and the services the application wires into its controller,
// which live as long as the host. Events go to the ApplicationEvents given
// to run().
class DesktopHost : public ApplicationShell {
public:
    DesktopHost();
    ~DesktopHost() override;
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    GLibMainLoop& loop();
    KeyFilePreferenceStore& preferences();
    GioDesktopServices& desktop();
    GLibLog& log();
    PulseCaptureService& capture();
    UnixSocketMessenger& messenger();
    GtkSaveDialog& saveDialog();
    GtkFolderDialog& folderDialog();
    GioMediaPlayerWatcher& mediaPlayers();
    CatalogueRecognitionService& recognition();
    OnlineLookupService& onlineLookup();
    // Listings, exports and signatures; outlives the controller, whose
    // queued work posts back to the loop.
    WorkerPool& workers();
    // Made when the application is on the session bus, before the launch.
    DesktopNotifier* notifier();
    GlobalShortcut* globalShortcut();
    // Asks the desktop for the shortcut it keeps for the application; after
    // the controller listens to it.
    void startGlobalShortcut();

    // Shows the main window holding the workspace's web view (once).
    void showWorkspace(WebKitWebViewHost* web);

    // Runs the GTK application until it quits; without a display prints
    // kNoDisplayMessage and returns 1.
    int run(int argc, char** argv, ApplicationEvents& events);

    // ApplicationShell
    void presentMainWindow() override;
    void terminate() override;
    void createAboutWindow() override;
    void presentAboutWindow() override;
    void closeAboutWindow() override;
    void openFolder(const std::filesystem::path& folder) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace karvona::platform
