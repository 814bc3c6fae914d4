// The staged program as a user starts it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk_application.h"
#include "platform_test_support.h"

namespace karvona::platform {
namespace {

using testing::runUntil;

const std::string kProgram = std::string(KARVONA_STAGE_BIN) + "/karvona";

struct ProgramRun {
    int exitStatus = -1;
    std::string errors;
};

ProgramRun runWithDisplay(const char* display) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
    if (display)
        g_subprocess_launcher_setenv(launcher, "DISPLAY", display, TRUE);
    else
        g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
    ProgramRun run;
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, kProgram.c_str(), nullptr);
    g_object_unref(launcher);
    if (!process) {
        run.errors = error->message;
        g_error_free(error);
        return run;
    }
    char* errors = nullptr;
    g_subprocess_communicate_utf8(process, nullptr, nullptr, nullptr, &errors, nullptr);
    if (g_subprocess_get_if_exited(process)) run.exitStatus = g_subprocess_get_exit_status(process);
    run.errors = errors ? errors : "";
    g_free(errors);
    g_object_unref(process);
    return run;
}

TEST(ApplicationTest, WithoutAReachableDisplayTheProgramSaysSoAndFails) {
    for (const char* display : {static_cast<const char*>(nullptr), ":4321"}) {
        const ProgramRun run = runWithDisplay(display);
        EXPECT_EQ(run.exitStatus, 1) << (display ? display : "no DISPLAY") << ": " << run.errors;
        EXPECT_NE(run.errors.find(kNoDisplayMessage), std::string::npos) << run.errors;
    }
}

TEST(ApplicationTest, TheProgramStartsAndEndsOnItsQuitAction) {
    KARVONA_REQUIRE_DISPLAY();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "This test needs a D-Bus session (run it under dbus-run-session).";

    GError* error = nullptr;
    GSubprocess* process = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, kProgram.c_str(), nullptr);
    ASSERT_NE(process, nullptr) << error->message;
    bool exited = false;
    g_subprocess_wait_async(
        process, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited);

    // The application owns its name on the bus once it has started up.
    bool named = false;
    const guint watch = g_bus_watch_name_on_connection(
        bus, kApplicationId, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr,
        &named, nullptr);
    const bool started = runUntil([&] { return named || exited; });
    g_bus_unwatch_name(watch);
    EXPECT_TRUE(started && named) << "the program did not start";
    EXPECT_FALSE(exited) << "the program ended by itself";

    if (named && !exited) {
        GDBusActionGroup* actions = g_dbus_action_group_get(bus, kApplicationId, "/app/karvona/Karvona");
        g_action_group_activate_action(G_ACTION_GROUP(actions), "quit", nullptr);
        EXPECT_TRUE(runUntil([&] { return exited; })) << "the quit action did not end the program";
        g_object_unref(actions);
    }
    if (!exited) {
        g_subprocess_force_exit(process);
        runUntil([&] { return exited; });
    } else {
        EXPECT_TRUE(g_subprocess_get_successful(process));
    }
    g_object_unref(process);
    g_object_unref(bus);
}

}  // namespace
}  // namespace karvona::platform
