/*
 * Finds the text to print when the arguments ask for the help or the version, and returns nothing
 * otherwise.
 */
#include "platform/command_line.h"
#include "common/text.h"

#include <cstring>

#include "platform/build_version.h"

namespace karvona::platform {
namespace {

// N_ only marks the text for translation; the lookup happens through _() when the help is asked
// for.
constexpr const char* kHelp =
    N_("Usage: karvona [OPTION...] [LINK...]\n"
       "\n"
       "Records the audio a web browser plays, with a live level meter, into a library of\n"
       "recordings that you cut, tag, identify and export as MP3, AAC, FLAC, Opus or WAV.\n"
       "\n"
       "Options:\n"
       "  -h, --help            Show this help and exit\n"
       "  --version             Show the version and exit\n"
       "  --permission-probe    Tell whether the sound server lets Karvona record, and exit\n"
       "\n"
       "A LINK is a karvona: link, as the Karvona browser extension sends\n"
       "(karvona://start, ://stop, ://open, ://status). Karvona runs once per\n"
       "user: a second start hands its links to the running one.\n");

}  // namespace

// No newline at the end: commandLineAnswer adds it for printing.
std::string versionLine() { return std::string("Karvona ") + buildVersion(); }

std::optional<std::string> commandLineAnswer(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return std::string(_(kHelp));
    // Runs only after the whole line held no help option, so "--version --help" prints the help.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return versionLine() + "\n";
    return std::nullopt;
}

}  // namespace karvona::platform
