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
    // The start's steps on standard error tell when the page has run.
    launchApplication({{"KARVONA_START_MARKS", "1"}});
    const auto window = focusWindow();
    ASSERT_TRUE(window) << app->errors();
    ASSERT_TRUE(
        runUntil([&] { return app->errors().find("karvona-start request ") != std::string::npos; }, kRunTimeout))
        << "the page asked nothing\n"
        << app->errors();

    // A click on the window's title line, then Tab: Record is the next
    // control. A press before the page heard the app's status is kept
    // until it has, so one Space is enough.
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*window), "40", "60", "click", "1"}));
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

}  // namespace
}  // namespace karvona::platform
