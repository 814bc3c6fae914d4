#pragma once

#include <string>

namespace karvona {

// Hands links and settings to the desktop.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Opens a link in its default application; failures are not reported.
    virtual void openURI(const std::string& uri) = 0;
    // Opens the desktop's sound settings, where the user sees which
    // applications play and record.
    virtual void openSoundSettings() = 0;
};

}  // namespace karvona
