/*
 * Carries application events to the view controller and the shell: launch, toolbar links, quit and
 * close requests, the About window. Links pass through the launch queue and end in run, which
 * changes preferences or recording state and in most cases publishes the state back.
 * didFinishLaunching must come first to supply the controller and the shell; until then run does
 * nothing beyond its log entry, and quitting is immediate. Deferred callbacks check a shared alive
 * flag before touching the delegate.
 */
#include "app/app_delegate.h"

#include <sys/stat.h>

#include "workspace/view_controller.h"

namespace karvona {
namespace {

StartOptions startOptions(const ToolbarRequest& request) {
    StartOptions options;
    // The title is kept only together with a tab token; a request with a title but no token loses
    // it. A token without a title gets an empty one.
    if (auto token = request.parameter(kTabParameter))
        options.tab = RecordedTab{*token, request.parameter(kTabTitleParameter).value_or("")};
    options.browser = request.parameter(kBrowserParameter);
    return options;
}

}  // namespace

AppDelegate::AppDelegate(MainLoop& loop, Log& log, std::filesystem::path resourceDirectory)
    : loop_(loop), log_(log), resourceDirectory_(std::move(resourceDirectory)) {}

// Callbacks hold only a weak pointer to this flag, so one that fires later finds it false or gone
// and returns.
AppDelegate::~AppDelegate() { *alive_ = false; }

void AppDelegate::didFinishLaunching(ViewController& controller, ApplicationShell& shell) {
    controller_ = &controller;
    shell_ = &shell;
    // A pending command decides whether the window comes forward.
    if (toolbarCommands_.pending().empty()) shell.presentMainWindow();

    // Until the posted task runs, links still go to the queue, and the pending check above sees
    // them before the executor drains it.
    std::weak_ptr<bool> alive = alive_;
    loop_.post([this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        toolbarCommands_.installExecutor([this, alive](const ToolbarRequest& request) {
            if (auto a2 = alive.lock(); a2 && *a2) run(request);
        });
    });
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& url : urls) toolbarCommands_.intake(url);
}

void AppDelegate::run(const ToolbarRequest& request) {
    const ToolbarCommand command = request.command;
    log_.write(LogLevel::Default, "ToolbarCommand", "Executing toolbar command: " + rawValue(command));
    if (!controller_) return;
    switch (command) {
        case ToolbarCommand::Start: controller_->startRecording(startOptions(request)); return;
        case ToolbarCommand::Stop:
            // Tracks that export by themselves are told of by a
            // notification; the window stays where it was.
            if (shell_ && controller_->preferences().finishSettings().action != StopAction::SplitAndExport)
                shell_->presentMainWindow();
            controller_->stopRecording();
            return;
        case ToolbarCommand::Open:
            if (shell_) shell_->presentMainWindow();
            controller_->publishState();
            return;
        case ToolbarCommand::Status: controller_->publishState(); return;
        case ToolbarCommand::StopWhen: return switchStops(request);
        default: break;
    }
    try {
        // The duration commands end up here: duration0 stores 0 and duration180 stores 180. The -1
        // would serve only a command without seconds, and the cases above have already returned
        // for those.
        controller_->preferences().setAutoStopSeconds(durationSeconds(command).value_or(-1));
    } catch (const std::exception& error) {
        controller_->setErrorMessage(error.what());
    }
    controller_->publishState();
}

// The popup's stop switches: the stored conditions with the ones named
// turned on or off, their times as they were.
void AppDelegate::switchStops(const ToolbarRequest& request) {
    // Reading the whole set and writing it back leaves a switch the link doesn't name as stored:
    // "silence=off" alone keeps player unchanged.
    StopConditions conditions = controller_->preferences().stopConditions();
    if (auto player = request.parameter(kStopOnPlayerParameter)) conditions.player = *player == "on";
    if (auto silence = request.parameter(kStopOnSilenceParameter)) conditions.silence = *silence == "on";
    try {
        controller_->preferences().setStopConditions(conditions);
    } catch (const std::exception& error) {
        // A refused change becomes a message, and the state is still published, so the popup shows
        // what is really stored.
        controller_->setErrorMessage(error.what());
    }
    controller_->publishState();
}

bool AppDelegate::controllerIdle() const {
    // No controller counts as idle, so a quit before launch needs no winding down.
    return !controller_ ||
           (!controller_->isBusy() && !controller_->exportRunning() && !controller_->exportRequestActive());
}

TerminateReply AppDelegate::applicationShouldTerminate() {
    if (controllerIdle()) return TerminateReply::Now;
    // A repeated quit request waits for the first; prepareForQuit is called once, as quitting_
    // stays set.
    if (quitting_) return TerminateReply::Later;
    quitting_ = true;
    std::weak_ptr<bool> alive = alive_;
    controller_->prepareForQuit([this, alive] {
        if (auto a = alive.lock(); a && *a && shell_) shell_->terminate();
    });
    return TerminateReply::Later;
}

bool AppDelegate::windowShouldClose() {
    if (controllerIdle()) return true;
    // Closing a busy window becomes a quit request. The answer is normally Later, and the callback
    // given to prepareForQuit then terminates the shell.
    if (applicationShouldTerminate() == TerminateReply::Now && shell_) shell_->terminate();
    return false;
}

void AppDelegate::handleReopen() {
    if (shell_) shell_->presentMainWindow();
}

void AppDelegate::showAbout() {
    if (!shell_) return;
    if (!aboutWindow_) {
        shell_->createAboutWindow();
        // Closing leaves this flag set, so showing About again presents the window already made.
        aboutWindow_ = true;
    }
    shell_->presentAboutWindow();
}

void AppDelegate::closeAbout() {
    if (shell_ && aboutWindow_) shell_->closeAboutWindow();
}

void AppDelegate::openThirdPartySources() {
    auto folder = resourceDirectory_ / "ThirdParty";
    struct stat st {};
    // stat follows symbolic links, so a link to a directory passes; a missing folder or a plain
    // file ends here silently.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (shell_) shell_->openFolder(folder);
}

}  // namespace karvona
