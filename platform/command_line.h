#pragma once

#include <optional>
#include <string>

namespace karvona::platform {

// "Karvona <version>", as --version prints it and the About window shows it.
std::string versionLine();

// The text to print for a command line that asks for the help or the version,
// which need no display and open no window; none for any other command line.
std::optional<std::string> commandLineAnswer(int argc, char** argv);

}  // namespace karvona::platform
