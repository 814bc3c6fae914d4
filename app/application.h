#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "workspace/application_shell.h"

namespace karvona {

class ViewController;

namespace platform {
class DesktopHost;
class WebKitWebViewHost;
}  // namespace platform

// The one place that wires the program: the desktop host's services into
// the controller, the controller and the host into the application delegate.
class Application : public ApplicationEvents {
public:
    explicit Application(platform::DesktopHost& host);
    ~Application() override;

    void launch() override;
    void reopen() override;
    void openURLs(const std::vector<std::string>& urls) override;
    void openRecording(const std::string& id) override;
    void openExportFolder(const std::string& id) override;
    TerminateReply shouldTerminate() override;
    bool windowShouldClose() override;
    void showAbout() override;
    void closeAbout() override;
    void openThirdPartySources() override;
    void shutdown() override;

private:
    platform::DesktopHost& host_;
    AppDelegate delegate_;
    platform::WebKitWebViewHost* web_ = nullptr;  // owned by the controller
    std::unique_ptr<ViewController> controller_;
    bool launched_ = false;
};

}  // namespace karvona
