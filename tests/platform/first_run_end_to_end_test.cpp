// A new user's first minutes with the staged application in its real window
// on the test's display: keys pressed on the X server (xdotool's XTest
// events) reach the workspace page as a user's would.

#include <gtest/gtest.h>

#include <memory>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::TonePlayer;

constexpr double kRunTimeout = 40;

class FirstRunEndToEndTest : public EndToEndTest {
protected:
    void TearDown() override { quitApplication(); }

    // Runs xdotool with these arguments; true once it ended well.
    bool xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProgramRun run(argv, desktopEnvironment(), folder / "xdotool");
        if (!run.started()) {
            ADD_FAILURE() << "xdotool did not start (scripts/setup.sh installs it): " << run.startFailure();
            return false;
        }
        return run.waitForExit(20) && run.exitStatus() == 0;
    }

    // The application's shown window, given the keyboard.
    std::optional<unsigned long> focusWindow() {
        std::optional<unsigned long> shown;
        runUntil(
            [&] {
                for (const auto& window : windowsOfProcess(app->pid()))
                    if (window.viewable) shown = window.id;
                return shown.has_value() || app->exited();
            },
            kRunTimeout);
        if (shown && !xdotool({"windowfocus", "--sync", std::to_string(*shown)})) return std::nullopt;
        return shown;
    }

    bool reported(const ExtensionListener& listener, const std::string& state, std::size_t after = 0) const {
        const auto statuses = listener.statuses();
        for (std::size_t i = after; i < statuses.size(); ++i)
            if (statuses[i].value("state", "") == state) return true;
        return false;
    }

    // Starts the application and gives its window the keyboard once the
    // page has run (the start's steps on standard error tell when it
    // asked its first question) and the title line was clicked.
    std::optional<unsigned long> launchUntilThePageRan() {
        launchApplication({{"KARVONA_START_MARKS", "1"}});
        const auto window = focusWindow();
        if (!window) {
            ADD_FAILURE() << "no window\n" << app->errors();
            return std::nullopt;
        }
        if (!runUntil([&] { return app->errors().find("karvona-start request ") != std::string::npos; }, kRunTimeout)) {
            ADD_FAILURE() << "the page asked nothing\n" << app->errors();
            return std::nullopt;
        }
        // What the start says on the terminal has no failed assertion of a
        // library (a CRITICAL line) in it.
        EXPECT_EQ(app->errors().find("CRITICAL"), std::string::npos) << app->errors();
        if (!xdotool({"mousemove", "--window", std::to_string(*window), "40", "60", "click", "1"})) return std::nullopt;
        return window;
    }
};

TEST_F(FirstRunEndToEndTest, TabToRecordThenSpaceStartsStopsAndStartsAgainInTheRealWindow) {
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    browser.play("music", 440, 0.3);
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    ASSERT_TRUE(launchUntilThePageRan());

    // After the click on the title line, Tab: Record is the next control.
    // A press before the page heard the app's status is kept until it has,
    // so one Space is enough.
    ASSERT_TRUE(xdotool({"key", "Tab", "space"}));
    ASSERT_TRUE(runUntil([&] { return reported(listener, "recording"); }, kRunTimeout))
        << "Tab and Space did not start a recording\n"
        << app->errors();

    // The control shows Stop meanwhile and keeps the focus: Space stops,
    // starts and stops again. The Space that starts again comes as soon as
    // the recording is saved, maybe before the page heard so: it is kept.
    auto lasted = [&](double seconds) {
        return runUntil(
            [&] {
                const auto statuses = listener.statuses();
                return !statuses.empty() && at(statuses.back(), "session.duration") >= seconds;
            },
            kRunTimeout);
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        if (round > 1) {
            const std::size_t before = listener.statuses().size();
            ASSERT_TRUE(xdotool({"key", "space"}));
            ASSERT_TRUE(runUntil([&] { return reported(listener, "recording", before); }, kRunTimeout))
                << "Space on Record did not start";
        }
        ASSERT_TRUE(lasted(1));
        ASSERT_TRUE(xdotool({"key", "space"}));
        ASSERT_TRUE(runUntil([&] { return savedDocuments().size() == round; }, kRunTimeout))
            << "Space on Stop did not stop\n"
            << app->errors();
    }
}

// Tab past the page's last control (here a page without one, as the
// window is before its page has loaded) hands the keyboard to the window,
// and it comes back to the page: not to a widget WebKit keeps inside its
// view, where every key was lost until a click. The page asks the app
// for its status at each Space it hears, which the start's steps show.
TEST_F(FirstRunEndToEndTest, TabPastThePageLeavesTheKeyboardWithThePageNotAHiddenWidget) {
    tree->replaceWorkspacePage(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>no controls</title></head><body>"
        "<p>Nothing to press here.</p><script>addEventListener('keydown', (event) => { if (event.key === ' ') "
        "window.webkit.messageHandlers.karvona.postMessage({type: 'status'}); });</script></body></html>");
    launchApplication({{"KARVONA_START_MARKS", "1"}});
    const auto window = focusWindow();
    ASSERT_TRUE(window) << app->errors();
    ASSERT_TRUE(runUntil([&] { return app->errors().find("karvona-start page-load-finished") != std::string::npos; },
                         kRunTimeout))
        << app->errors();
    ASSERT_TRUE(xdotool({"key", "Tab"}));
    // The focus goes round once the page has handed the Tab on; a Space
    // before that may find nothing, and the user presses again.
    bool heard = false;
    for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
        ASSERT_TRUE(xdotool({"key", "space"}));
        heard = runUntil([&] { return app->errors().find("karvona-start request status") != std::string::npos; }, 2);
    }
    EXPECT_TRUE(heard) << "no Space after Tab reached the page\n" << app->errors();
}

}  // namespace
}  // namespace karvona::platform
