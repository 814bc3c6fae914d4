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
};

TEST_F(FirstRunEndToEndTest, TabToRecordThenSpaceStartsStopsAndStartsAgainInTheRealWindow) {
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    browser.play("music", 440, 0.3);
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    launchApplication();
    const auto window = focusWindow();
    ASSERT_TRUE(window) << app->errors();

    // A click on the window's title line, then Tab: Record is the next
    // control. Until the page has loaded and heard the app's status, the
    // keys find nothing to act on, and the user tries again.
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*window), "40", "60", "click", "1"}));
        ASSERT_TRUE(xdotool({"key", "Tab", "space"}));
        started = runUntil([&] { return reported(listener, "recording"); }, 3);
    }
    ASSERT_TRUE(started) << "Tab and Space never started a recording\n" << app->errors();

    // The control shows Stop meanwhile and keeps the focus: Space stops,
    // starts and stops again.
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

}  // namespace
}  // namespace karvona::platform
