#pragma once

// The private desktop every end-to-end test runs the staged programs on: a
// session bus, a PulseAudio server whose sink is kept at a desktop's short
// latency, a stage tree and the user's folders in a folder of the test's.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/gtk_application.h"
#include "platform_test_support.h"
#include "program_run_support.h"
#include "pulse_test_server.h"

namespace karvona::platform::testing {

class EndToEndTest : public ::testing::Test {
protected:
    // Skips where no display or sound server can be had; a subclass returns
    // from its own SetUp when this skipped or failed.
    void SetUp() override {
        KARVONA_REQUIRE_DISPLAY();
        if (auto missing = karvona::testing::soundServerMissing(karvona::testing::SoundServerKind::PulseAudio))
            GTEST_SKIP() << "PulseAudio cannot run here: " << *missing;
        ASSERT_TRUE(bus.failure().empty()) << "dbus-daemon did not start: " << bus.failure();
        server = std::make_unique<karvona::testing::PrivateSoundServer>(karvona::testing::SoundServerKind::PulseAudio);
        // A quiet stream keeps the sink at a short latency, as a desktop's is.
        keepAlive = std::make_unique<karvona::testing::TonePlayer>(*server, "org.karvona.test.keepalive");
        keepAlive->play("quiet", 0, 0, 20);
        ASSERT_TRUE(karvona::testing::waitFor(
            [&] {
                auto latency = server->sinkLatencySeconds();
                return latency && *latency < 0.05;
            },
            30))
            << server->logs();

        folder = makeFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tree = std::make_unique<StagedTree>(folder / "stage");
        user = std::make_unique<UserFolders>(folder / "user");
    }

    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    // The user's environment on this desktop's sound server and bus.
    Environment desktopEnvironment() const {
        Environment environment = user->environment();
        environment["PULSE_SERVER"] = server->serverString();
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return environment;
    }

    // Starts the staged application as the test's own child.
    void launchApplication(const Environment& extra = {}) {
        Environment environment = desktopEnvironment();
        for (const auto& [name, value] : extra) environment[name] = value;
        app = std::make_unique<ProgramRun>(std::vector<std::string>{tree->application().string()}, environment,
                                           folder / "logs");
        ASSERT_TRUE(app->started()) << app->startFailure();
    }

    // Ends the launched application as its menu's Quit would, and expects a clean exit.
    void quitApplication() {
        if (app && !app->exited()) {
            bus.activateAction(kApplicationId, "/app/karvona/Karvona", "quit");
            EXPECT_TRUE(app->waitForExit(20)) << "the quit action did not end the application";
            EXPECT_EQ(app->exitStatus(), 0) << app->errors();
        }
        app.reset();
    }

    // The saved documents in the library, in no particular order.
    std::vector<Json> savedDocuments() const {
        std::vector<Json> documents;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(user->library(), ignored)) {
            if (entry.path().extension() != ".json") continue;
            Json document = Json::parse(readFile(entry.path()), nullptr, false);
            if (document.is_object() && document.value("state", "") == "saved")
                documents.push_back(std::move(document));
        }
        return documents;
    }

    SessionBus bus;
    std::unique_ptr<karvona::testing::PrivateSoundServer> server;
    std::unique_ptr<karvona::testing::TonePlayer> keepAlive;
    std::filesystem::path folder;
    std::unique_ptr<StagedTree> tree;
    std::unique_ptr<UserFolders> user;
    std::unique_ptr<ProgramRun> app;
};

}  // namespace karvona::platform::testing
