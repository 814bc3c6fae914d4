/*
 * Opens sound settings and links through GioDesktopServices and learns from a marker file, which
 * waitForLaunch reads and clears, which application was started and with what.
 */
#include "platform/gio_desktop_services.h"

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace karvona::platform {
namespace {

using testing::launchMarker;
using testing::readFile;
using testing::runUntil;

// Waits for text as well as for the file, since a file can exist before anything is written to it.
// Gives "" when no launch shows up in time.
std::string waitForLaunch() {
    runUntil([] { return std::filesystem::exists(launchMarker()) && !readFile(launchMarker()).empty(); });
    const std::string text = std::filesystem::exists(launchMarker()) ? readFile(launchMarker()) : "";
    // Clears the marker, so that the next wait cannot take this launch for its own.
    std::filesystem::remove(launchMarker());
    return text;
}

TEST(GioDesktopServicesTest, SoundSettingsStartTheFirstInstalledApplication) {
    GioDesktopServices desktop(
        {"karvona-test-absent.desktop", "karvona-test-sound.desktop", "karvona-test-mixer.desktop"});
    desktop.openSoundSettings();
    EXPECT_EQ(waitForLaunch(), "karvona-test-sound\n");

    GioDesktopServices nothingInstalled({"karvona-test-absent.desktop"});
    nothingInstalled.openSoundSettings();  // does nothing, and does not fail
}

TEST(GioDesktopServicesTest, LinksOpenWithTheDefaultHandlerOfTheirScheme) {
    GioDesktopServices desktop;
    desktop.openURI("karvona-test:track?id=42");
    EXPECT_EQ(waitForLaunch(), "links karvona-test:track?id=42\n");
    desktop.openURI("karvona-unhandled:nothing");  // no handler: ignored
}

}  // namespace
}  // namespace karvona::platform
