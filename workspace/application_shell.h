#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace karvona {

// What the application asks of the desktop shell.
class ApplicationShell {
public:
    virtual ~ApplicationShell() = default;
    // Brings the main window to the front and activates the application.
    virtual void presentMainWindow() = 0;
    // Goes ahead with a termination now (also one that was deferred).
    virtual void terminate() = 0;
    virtual void createAboutWindow() = 0;
    virtual void presentAboutWindow() = 0;
    virtual void closeAboutWindow() = 0;
    // Opens a folder with the desktop's default handler.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
};

enum class TerminateReply { Now, Later };

// What the desktop shell tells the application, on the main thread.
class ApplicationEvents {
public:
    virtual ~ApplicationEvents() = default;
    // The first activation, link or notification click: the application
    // builds its controller and shows its window. Later calls do nothing.
    virtual void launch() = 0;
    // An activation once launched (the user started it again).
    virtual void reopen() = 0;
    // Links of the application's scheme, in the order received; they may
    // arrive before the launch.
    virtual void openURLs(const std::vector<std::string>& urls) = 0;
    // A click on a notification about a recording.
    virtual void openRecording(const std::string& id) = 0;
    // A click on a notification about a recording's exported tracks.
    virtual void openExportFolder(const std::string& id) { openRecording(id); }
    virtual TerminateReply shouldTerminate() = 0;
    // false keeps the window open while a quit winds the controller down.
    virtual bool windowShouldClose() = 0;
    virtual void showAbout() = 0;
    virtual void closeAbout() = 0;
    virtual void openThirdPartySources() = 0;
    // The application ends: the controller goes before the windows.
    virtual void shutdown() = 0;
};

}  // namespace karvona
