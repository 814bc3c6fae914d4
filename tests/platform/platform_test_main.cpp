// The platform tests run against the real GLib, GTK and WebKitGTK. Each test
// process gets private HOME and XDG folders; the display and the D-Bus
// session come from the test command.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "platform_test_support.h"

namespace karvona::platform::testing {

namespace {
std::filesystem::path gRoot;
bool gDisplay = false;
}  // namespace

const std::filesystem::path& root() { return gRoot; }
bool displayAvailable() { return gDisplay; }
std::filesystem::path launchMarker() { return gRoot / "launched.txt"; }

namespace {

void setFolder(const char* variable, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    setenv(variable, folder.c_str(), 1);
}

// Desktop entries the desktop-services tests launch: each records its name
// and arguments in the launch marker.
void writeDesktopEntries() {
    const auto launcher = gRoot / "launcher.sh";
    writeFile(launcher, "#!/bin/sh\necho \"$@\" >> '" + launchMarker().string() + "'\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const auto applications = gRoot / "data" / "applications";
    for (const char* name : {"karvona-test-sound", "karvona-test-mixer"}) {
        writeFile(applications / (std::string(name) + ".desktop"),
                  std::string("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=" + launcher.string() + " " +
                      name + "\n");
    }
    writeFile(applications / "karvona-test-links.desktop",
              "[Desktop Entry]\nType=Application\nName=Links\nExec=" + launcher.string() +
                  " links %u\nMimeType=x-scheme-handler/karvona-test;\n");
    writeFile(gRoot / "config" / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/karvona-test=karvona-test-links.desktop\n");
}

// WebKit confines its content process with bubblewrap. Where namespaces are
// not allowed (some containers running as root) it cannot start at all; only
// then the confinement is switched off for the tests.
void allowUnconfinedWebProcessIfNeeded() {
    if (geteuid() != 0 || g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) return;
    gchar* bwrap = g_find_program_in_path("bwrap");
    int status = -1;
    if (bwrap) {
        const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true", nullptr};
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                     nullptr, &status, nullptr);
        g_free(bwrap);
    }
    if (!bwrap || !g_spawn_check_wait_status(status, nullptr)) {
        std::cerr << "bubblewrap cannot confine processes here; running WebKit unconfined for the tests\n";
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
}

}  // namespace
}  // namespace karvona::platform::testing

int main(int argc, char** argv) {
    using namespace karvona::platform::testing;
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    std::string pattern = (std::filesystem::temp_directory_path() / "karvona-platform-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "cannot create a temporary folder\n";
        return 1;
    }
    gRoot = pattern;
    setFolder("HOME", gRoot / "home");
    setFolder("XDG_CONFIG_HOME", gRoot / "config");
    setFolder("XDG_DATA_HOME", gRoot / "data");
    setFolder("XDG_CACHE_HOME", gRoot / "cache");
    setFolder("XDG_STATE_HOME", gRoot / "state");
    setFolder("XDG_RUNTIME_DIR", gRoot / "runtime");
    setenv("GTK_A11Y", "none", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    writeDesktopEntries();
    allowUnconfinedWebProcessIfNeeded();

    gDisplay = gtk_init_check();
    if (!gDisplay)
        std::cerr << "No display: the tests that need GTK and WebKit will fail. Set DISPLAY (for example to an "
                     "Xvfb server).\n";

    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(gRoot, ignored);
    return status;
}
