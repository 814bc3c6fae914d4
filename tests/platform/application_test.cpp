// The staged program as a user starts it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk_application.h"
#include "platform_test_support.h"
#include "program_run_support.h"

namespace karvona::platform {
namespace {

using testing::runUntil;

const std::string kProgram = std::string(KARVONA_STAGE_BIN) + "/karvona";

// The status stays -1 when the program could not be started or was ended by a signal, so it cannot
// be mistaken for an exit code.
struct ProgramRun {
    int exitStatus = -1;
    std::string errors;
};

// Runs the program to its end with the given X display, or with none for null, and collects its
// error output.
ProgramRun runWithDisplay(const char* display) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    // GTK could otherwise open a Wayland display and never notice that the X display is missing.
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
    // Reads the error pipe until the process has ended, so a long message cannot fill the pipe and
    // block the program.
    g_subprocess_communicate_utf8(process, nullptr, nullptr, nullptr, &errors, nullptr);
    // GLib allows the exit status to be read only after a normal exit, not after a signal.
    if (g_subprocess_get_if_exited(process)) run.exitStatus = g_subprocess_get_exit_status(process);
    run.errors = errors ? errors : "";
    g_free(errors);
    g_object_unref(process);
    return run;
}

TEST(ApplicationTest, WithoutAReachableDisplayTheProgramSaysSoAndFails) {
    // The cast gives both entries of the list one type, which a bare nullptr beside a string
    // literal would not have.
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
    // Set by the callback below, which keeps a pointer to this local; the end of the test
    // therefore waits for the process even after killing it.
    bool exited = false;
    g_subprocess_wait_async(
        process, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited);

    // The application owns its name on the bus once it has started up.
    bool named = false;
    const guint watch = g_bus_watch_name_on_connection(
        bus, kApplicationId, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr,
        &named, nullptr);
    // Also ends when the program exits, so an early failure is not waited out until the timeout.
    const bool started = runUntil([&] { return named || exited; });
    // The watcher holds a pointer to named, so it is removed as soon as the answer is known.
    g_bus_unwatch_name(watch);
    EXPECT_TRUE(started && named) << "the program did not start";
    EXPECT_FALSE(exited) << "the program ended by itself";

    if (named && !exited) {
        GDBusActionGroup* actions = g_dbus_action_group_get(bus, kApplicationId, "/app/karvona/Karvona");
        // Activation returns nothing about its outcome, so the effect is seen only in the process
        // ending.
        g_action_group_activate_action(G_ACTION_GROUP(actions), "quit", nullptr);
        EXPECT_TRUE(runUntil([&] { return exited; })) << "the quit action did not end the program";
        g_object_unref(actions);
    }
    if (!exited) {
        g_subprocess_force_exit(process);
        runUntil([&] { return exited; });
    } else {
        // True only for an exit with status 0, so a crash during quitting fails here.
        EXPECT_TRUE(g_subprocess_get_successful(process));
    }
    g_object_unref(process);
    g_object_unref(bus);
}

// The menu's items, section by section, as (label, action).
std::vector<std::vector<std::pair<std::string, std::string>>> menuItems(GMenuModel* menu) {
    std::vector<std::vector<std::pair<std::string, std::string>>> sections;
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        // Returns a new reference, or null for an item that is not a section; such items are left
        // out of the result.
        GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION);
        if (!section) continue;
        auto& items = sections.emplace_back();
        for (int j = 0; j < g_menu_model_get_n_items(section); ++j) {
            char* label = nullptr;
            char* action = nullptr;
            g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_ACTION, "s", &action);
            // A missing attribute leaves its pointer null and becomes an empty string, so the
            // comparison shows it instead of crashing.
            items.emplace_back(label ? label : "", action ? action : "");
            g_free(label);
            g_free(action);
        }
        g_object_unref(section);
    }
    return sections;
}

// Searches depth first and returns the first match, or null. The search has to recurse because GTK
// puts a header bar's children inside internal boxes. The result is borrowed: it lives only as
// long as the tree it was found in.
GtkWidget* findMenuButton(GtkWidget* widget) {
    if (GTK_IS_MENU_BUTTON(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GtkWidget* found = findMenuButton(child)) return found;
    return nullptr;
}

TEST(ApplicationTest, TheHeaderBarHoldsThePrimaryMenu) {
    KARVONA_REQUIRE_DISPLAY();
    GMenuModel* menu = newPrimaryMenu();
    using Items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(menuItems(menu),
              (std::vector<Items>{{{"_Keyboard Shortcuts", "win.show-help-overlay"}, {"_About Karvona", "app.about"}},
                                  {{"_Quit", "app.quit"}}}));
    // A new widget has a floating reference; sinking it gives the test one of its own, which the
    // unref at the end releases.
    GtkWidget* header = g_object_ref_sink(newHeaderBar(menu));
    EXPECT_TRUE(GTK_IS_HEADER_BAR(header));
    GtkWidget* button = findMenuButton(header);
    ASSERT_NE(button, nullptr);
    // Compares pointers: the button must hold this very menu, not another with equal items.
    EXPECT_EQ(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button)), menu);
    EXPECT_TRUE(gtk_menu_button_get_primary(GTK_MENU_BUTTON(button))) << "F10 opens it";
    EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(button)), "open-menu-symbolic");
    g_object_unref(header);
    g_object_unref(menu);
}

TEST(ApplicationTest, TheWindowOpensTheKeyboardShortcutsFromItsResources) {
    KARVONA_REQUIRE_DISPLAY();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "This test needs a D-Bus session (run it under dbus-run-session).";
    const auto folder = testing::makeFolder("shortcuts-window");
    testing::UserFolders user(folder / "user");
    testing::Environment environment = user.environment();
    // The program gets an environment of its own, so the address is handed on explicitly; on
    // another bus its actions would be out of this test's reach.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        environment["DBUS_SESSION_BUS_ADDRESS"] = address;
    testing::ProgramRun program({kProgram}, environment, folder / "logs");
    ASSERT_TRUE(program.started()) << program.startFailure();

    // The window's own actions are on the bus once it is shown.
    std::vector<std::string> titles;
    // The titles live outside the condition, so later failure messages can print the last ones
    // seen.
    const bool shown = runUntil(
        [&] {
            titles = testing::shownWindowTitles(program.pid());
            return std::find(titles.begin(), titles.end(), "Karvona") != titles.end() || program.exited();
        },
        40);
    ASSERT_TRUE(shown && !program.exited()) << program.errors();
    GDBusActionGroup* actions = g_dbus_action_group_get(bus, kApplicationId, "/app/karvona/Karvona/window/1");
    // A D-Bus action group fills in asynchronously and may list nothing at first, so the list is
    // read again until the action turns up.
    const bool offered = runUntil(
        [&] {
            gchar** names = g_action_group_list_actions(G_ACTION_GROUP(actions));
            const bool found = names && g_strv_contains(names, "show-help-overlay");
            g_strfreev(names);
            return found || program.exited();
        },
        10);
    EXPECT_TRUE(offered && !program.exited()) << program.errors();
    if (offered && !program.exited()) {
        g_action_group_activate_action(G_ACTION_GROUP(actions), "show-help-overlay", nullptr);
        EXPECT_TRUE(runUntil([&] {
            titles = testing::shownWindowTitles(program.pid());
            return std::find(titles.begin(), titles.end(), "Keyboard Shortcuts") != titles.end();
        })) << "shown: "
            << ::testing::PrintToString(titles);
        // Quitting is an action of the application, not of the window, so it needs the group at
        // the application's own path.
        GDBusActionGroup* application = g_dbus_action_group_get(bus, kApplicationId, "/app/karvona/Karvona");
        g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
        EXPECT_TRUE(program.waitForExit(20)) << "the quit action did not end the program";
        g_object_unref(application);
    }
    g_object_unref(actions);
    g_object_unref(bus);
}

}  // namespace
}  // namespace karvona::platform
