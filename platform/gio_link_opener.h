#pragma once

#include "extension/toolbar_command_handler.h"

namespace karvona::platform {

// Hands a toolbar link to the application.
//
// A running instance owns its application id on the session bus and gets
// the link through org.freedesktop.Application.Open on its object path, with
// the platform data {"karvona-activate": <activates>} (plus
// "activation-token" and "desktop-startup-id" when activating and this
// process was given one in XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID).
//
// When the name has no owner (or there is no session bus) the application
// is started as
//     <application> --activate <link>     (activates)
//     <application> --background <link>   (otherwise)
// in a session of its own, with stdin and stdout on /dev/null so that it
// never writes into the browser's message pipe.
//
// Completes on the thread-default main context, which the caller runs.
class GioLinkOpener : public LinkOpener {
public:
    void open(const std::string& link, const std::filesystem::path& application, bool activates,
              Completion completion) override;
};

inline constexpr const char* kActivatePlatformDataKey = "karvona-activate";
inline constexpr const char* kActivateOption = "--activate";
inline constexpr const char* kBackgroundOption = "--background";

}  // namespace karvona::platform
