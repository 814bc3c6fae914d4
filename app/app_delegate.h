#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/toolbar_commands.h"
#include "common/log.h"
#include "common/main_loop.h"
#include "workspace/application_shell.h"

namespace karvona {

class ViewController;

// The application's behaviour around its one window: launch, toolbar
// commands, the About window and the quit rules.
class AppDelegate {
public:
    AppDelegate(MainLoop& loop, Log& log, std::filesystem::path resourceDirectory);
    ~AppDelegate();

    // The window and its controller exist; shows the window unless a toolbar
    // command is pending and posts the executor's installation.
    void didFinishLaunching(ViewController& controller, ApplicationShell& shell);
    // Links of the application's scheme, in the order received.
    void openURLs(const std::vector<std::string>& urls);
    void run(const ToolbarRequest& request);

    TerminateReply applicationShouldTerminate();
    // false keeps the window open while a quit winds the controller down.
    bool windowShouldClose();
    void handleReopen();
    void showAbout();
    void closeAbout();
    void openThirdPartySources();

    ToolbarLaunchQueue& toolbarCommands() { return toolbarCommands_; }
    bool quitting() const { return quitting_; }

private:
    bool controllerIdle() const;
    void switchStops(const ToolbarRequest& request);

    MainLoop& loop_;
    Log& log_;
    std::filesystem::path resourceDirectory_;
    ViewController* controller_ = nullptr;
    ApplicationShell* shell_ = nullptr;
    bool quitting_ = false;
    bool aboutWindow_ = false;
    ToolbarLaunchQueue toolbarCommands_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace karvona
