#pragma once

#include <filesystem>
#include <string>

namespace karvona {

// The XDG autostart entry that starts Karvona in the background when the
// user logs in, so that scheduled recordings start after a log-in too. It is
// there only while a schedule exists.
class AutostartEntry {
public:
    // `file`: $XDG_CONFIG_HOME/autostart/<app id>.desktop; `program`: the
    // application the entry starts.
    AutostartEntry(std::filesystem::path file, std::filesystem::path program);

    // Writes the entry when it is wanted and missing or different, removes
    // it when it is not wanted; an entry of that name that Karvona did not
    // write is left alone. Failures are reported by the text returned ("" for
    // none), never thrown.
    std::string keep(bool wanted) const;

    // The entry's text: hidden from menus, started with a link that leaves
    // the window closed.
    std::string contents() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::filesystem::path program_;
};

// One argument of a desktop entry's Exec key, quoted as the Desktop Entry
// Specification asks (reserved characters inside double quotes, "%" doubled)
// and escaped once more as a string value.
std::string desktopExecArgument(const std::string& argument);

}  // namespace karvona
