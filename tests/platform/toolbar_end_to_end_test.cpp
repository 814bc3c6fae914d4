// The browser's toolbar reaching the staged application through the native
// messaging host: on a private session bus, with a private sound server and
// the test's display; and the permission probe, which opens nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::TonePlayer;

// Runs the toolbar's messages through the messaging handler and watches what the application does
// in three places: the statuses the listener gathers, the owner of its bus name, and the files it
// saves. The first test is one chain whose steps build on each other: start launches the
// application and yields its process id, stop needs that recording, and the duration choice goes
// to the same instance. The fixture keeps that id so that TearDown can end the process. The second
// test runs the application directly with probe arguments and checks that it prints its answer,
// exits and leaves the bus name free.
const Json kDelivered = {{"accepted", true}, {"message", "Request delivered. Waiting for recorder status."}};
constexpr const char* kObjectPath = "/app/karvona/Karvona";
constexpr double kAppTimeout = 40;

class ToolbarEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        environment = desktopEnvironment();
    }

    // The application the handler started is not a child of the test: it is
    // asked to quit over the bus, and killed by its id if it will not.
    void TearDown() override {
        // Empty unless a test saw the application take its bus name, so the probe test has nothing
        // to quit here.
        if (!appPid) return;
        bus.activateAction(kApplicationId, kObjectPath, "quit");
        // The name leaving the bus is the sign of quitting, as there is no child process to wait
        // for.
        const bool gone = runUntil([&] { return !bus.owner(kApplicationId); }, 20);
        EXPECT_TRUE(gone) << "the application did not quit";
        if (!gone) kill(*appPid, SIGKILL);
    }

    HandlerReply toolbar(const Json& message) {
        // The count goes up before it is used, so the first call writes handler-1.txt, the file
        // applicationErrors() reads. The message that launches the application must therefore be
        // the first one sent.
        return runHandler(*tree, message, environment, folder / ("handler-" + std::to_string(++handlerRuns) + ".txt"));
    }

    // The application's log: it writes where the handler that started it did.
    std::string applicationErrors() const { return readFile(folder / "handler-1.txt"); }

    // Gives the earliest match at or after index `from`, or nothing if none has arrived yet, so it
    // can be polled.
    std::optional<Json> status(const std::function<bool(const Json&)>& wanted, std::size_t from = 0) const {
        const auto statuses = listener->statuses();
        for (std::size_t i = from; i < statuses.size(); ++i)
            if (wanted(statuses[i])) return statuses[i];
        return std::nullopt;
    }

    std::unique_ptr<ExtensionListener> listener;
    Environment environment;
    std::optional<pid_t> appPid;
    int handlerRuns = 0;
};

TEST_F(ToolbarEndToEndTest, StartRecordsWithoutAWindowStopSavesAndShowsItAndADurationReachesTheStatus) {
    TonePlayer browser(*server, "", true, karvona::testing::namedAs(karvona::testing::kChromiumClient));
    browser.play("music", 440, 0.5);
    listener = std::make_unique<ExtensionListener>(user->runtime());
    ASSERT_EQ(listener->failure(), "");
    // An application already on the bus would take the start itself, and its id would pass for
    // that of a launched one.
    ASSERT_FALSE(bus.owner(kApplicationId)) << "an application is already running";

    // The start launches the application.
    HandlerReply reply = toolbar({{"command", "start"}});
    ASSERT_EQ(reply.reply, kDelivered) << reply.errors;
    EXPECT_EQ(reply.exitStatus, 0);
    // The condition also stores the id, which the window checks, the last comparison and TearDown
    // use.
    ASSERT_TRUE(runUntil([&] { return (appPid = bus.owner(kApplicationId)).has_value(); }, kAppTimeout))
        << reply.errors;
    // The number check comes first because get<double>() would throw on a status without a
    // duration.
    auto recording = [](const Json& s) {
        const Json duration = at(s, "session.duration");
        return s.value("state", "") == "recording" && duration.is_number() && duration.get<double>() >= 1.0;
    };
    ASSERT_TRUE(runUntil([&] { return status(recording).has_value(); }, kAppTimeout))
        << listener->statuses().size() << " statuses\n"
        << applicationErrors();
    EXPECT_EQ(shownWindowTitles(*appPid), std::vector<std::string>{}) << "a start must not show the window";
    EXPECT_NE(applicationErrors().find("Executing toolbar command: start"), std::string::npos) << applicationErrors();

    reply = toolbar({{"command", "stop"}});
    ASSERT_EQ(reply.reply, kDelivered) << reply.errors;
    // Idle alone would also fit a status with no finished recording, so the session must be saved
    // too.
    auto saved = [](const Json& s) { return s.value("state", "") == "idle" && at(s, "session.state") == "saved"; };
    ASSERT_TRUE(runUntil([&] { return status(saved).has_value(); }, kAppTimeout)) << applicationErrors();
    const Json finished = *status(saved);
    EXPECT_EQ(finished.value("error", "?"), "") << finished;
    const std::string id = at(finished, "session.id").get<std::string>();
    EXPECT_TRUE(std::filesystem::is_regular_file(user->library() / (id + ".caf")));
    EXPECT_TRUE(std::filesystem::is_regular_file(user->library() / (id + ".json")));
    EXPECT_GE(at(finished, "session.duration").get<double>(), 1.0);
    EXPECT_TRUE(runUntil([&] { return shownWindowTitles(*appPid) == std::vector<std::string>{"Karvona"}; }))
        << "the stop did not show the window";

    // The next status after the duration choice carries it.
    const std::size_t before = listener->statuses().size();
    reply = toolbar({{"command", "duration"}, {"seconds", 1800}});
    ASSERT_EQ(reply.reply, kDelivered) << reply.errors;
    ASSERT_TRUE(runUntil([&] { return listener->statuses().size() > before; }, kAppTimeout));
    // Indexes start at 0, so the old count is the index of the first new status: with 7 before,
    // statuses()[7].
    const Json next = listener->statuses()[before];
    EXPECT_EQ(at(next, "preferences.selectedSeconds"), 1800) << next;
    EXPECT_EQ(at(next, "session.durationLimitSeconds"), 1800) << next;
    EXPECT_NE(readFile(user->preferences()).find("optionalAutoStopSeconds=1800"), std::string::npos)
        << readFile(user->preferences());
    EXPECT_EQ(bus.owner(kApplicationId), appPid) << "the toolbar started a second instance";
}

TEST_F(ToolbarEndToEndTest, ThePermissionProbePrintsTwoLinesAndExitsWithoutAWindow) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Environment changes;
        const char* allowed;
    } cases[] = {
        {"reachable sound server", {"--permission-probe"}, {}, "true"},
        {"no sound server, among links",
         {"karvona://start", "--permission-probe", "--background"},
         {{"PULSE_SERVER", "unix:/nonexistent/karvona-test-pulse"}},
         "false"},
        // Nothing graphical is started: without a display it still answers.
        {"no display", {"--permission-probe", "--activate"}, {{"DISPLAY", std::nullopt}}, "true"},
    };
    for (const auto& c : cases) {
        Environment env = environment;
        // Changes go into this case's copy, so a replaced sound server or display does not carry
        // over to the next case.
        for (const auto& [name, value] : c.changes) env[name] = value;
        std::vector<std::string> argv{tree->application().string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

        // Made before the probe starts, so that a window opened only briefly is counted, and anew
        // for each case.
        WindowCreationWatch windows;
        ASSERT_TRUE(windows.watching());
        ProgramRun probe(argv, env, folder / c.name);
        ASSERT_TRUE(probe.started()) << probe.startFailure();
        ASSERT_TRUE(probe.waitForExit(20)) << c.name;
        EXPECT_EQ(probe.exitStatus(), 0) << c.name << ": " << probe.errors();
        // The whole output is compared, so an extra line fails too; without a sound server it must
        // be "screenRecordingPermission=false", then "microphoneUsed=false".
        EXPECT_EQ(probe.output(), std::string("screenRecordingPermission=") + c.allowed + "\nmicrophoneUsed=false\n")
            << c.name;
        EXPECT_EQ(probe.errors(), "") << c.name;
        EXPECT_EQ(windows.created(), 0) << c.name << ": the probe created a window";
    }
    EXPECT_FALSE(bus.owner(kApplicationId));
}

}  // namespace
}  // namespace karvona::platform
