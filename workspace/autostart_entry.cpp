/*
 * Builds a small desktop entry and brings the file on disk in line with it: keep() reads what is
 * there, decides from the marker line whether it may touch it, and then writes, removes or leaves
 * it. contents() must go on emitting that marker, or later calls would take the entry for someone
 * else's. The program's path reaches the Exec line through desktopExecArgument().
 */
#include "workspace/autostart_entry.h"
#include "common/text.h"

#include <cerrno>
#include <cstring>

#include "common/application_id.h"
#include "common/temp_files.h"

namespace karvona {
namespace {

// Marks the entries Karvona wrote, the only ones it removes.
constexpr const char* kMarker = "X-Karvona-Schedules=true";

}  // namespace

std::string desktopExecArgument(const std::string& argument) {
    std::string quoted = argument;
    // An empty argument is quoted too; bare, it would vanish from the command line.
    if (argument.empty() || argument.find_first_of(" \t\n\"'\\`$<>~|&;*?#()") != std::string::npos) {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    // The second layer runs over the finished quoting, so the backslashes added there are doubled
    // as well: a$b becomes "a\$b", then "a\\$b". One backslash in the path ends up as four.
    std::string value;
    for (char c : quoted) {
        if (c == '%')
            value += "%%";
        else if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

AutostartEntry::AutostartEntry(std::filesystem::path file, std::filesystem::path program)
    : file_(std::move(file)), program_(std::move(program)) {}

// The entry stays the same in every language (menus never show it), so that
// a change of language does not rewrite it.
std::string AutostartEntry::contents() const {
    return std::string(
               "[Desktop Entry]\n"  // not translated: a key file's group
               "Type=Application\n"
               "Name=Karvona\n"
               "Comment=Starts Karvona in the background for its scheduled recordings\n"  // not translated: hidden
               "Exec=") +
           desktopExecArgument(program_.string()) +
           " --background karvona://status\n"  // not translated: a command line
           "Icon=" +
           kApplicationId +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n" +
           kMarker + "\n";
}

std::string AutostartEntry::keep(bool wanted) const {
    std::string present;
    bool exists = true;
    try {
        present = readWholeFile(file_);
    } catch (const std::exception&) {
        exists = false;
    }
    // The newline in front makes the marker count only at the start of a line.
    const bool ours = present.find(std::string("\n") + kMarker + "\n") != std::string::npos;
    if (exists && !ours) return "";
    if (!wanted) {
        // A file that disappeared since the read is already the wanted result, hence no message
        // for ENOENT.
        if (exists && std::remove(file_.c_str()) != 0 && errno != ENOENT)
            return formatText(_("Could not remove \u201c%1$s\u201d: %2$s."), file_.string(), std::strerror(errno));
        return "";
    }
    const std::string text = contents();
    if (present == text) return "";
    try {
        std::filesystem::create_directories(file_.parent_path());
        writeFileAtomically(file_, text);
    } catch (const std::exception& error) {
        return formatText(_("Scheduled recordings start only while Karvona runs: %s"), error.what());
    }
    return "";
}

}  // namespace karvona
