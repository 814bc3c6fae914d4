#pragma once

#include <string>
#include <vector>

#include "workspace/desktop_services.h"

namespace karvona::platform {

// Links through the desktop's default handlers; sound settings through the
// first installed of a few known mixer and settings applications.
class GioDesktopServices : public DesktopServices {
public:
    static std::vector<std::string> defaultSoundSettingsApps();

    explicit GioDesktopServices(std::vector<std::string> soundSettingsApps = defaultSoundSettingsApps());

    void openURI(const std::string& uri) override;
    void openSoundSettings() override;

private:
    std::vector<std::string> soundSettingsApps_;
};

}  // namespace karvona::platform
