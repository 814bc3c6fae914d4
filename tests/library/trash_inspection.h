#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace karvona::testing {

inline std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The lines of a .trashinfo file: "header" holds the first line, the other
// entries are its key=value pairs.
inline std::map<std::string, std::string> readTrashInfo(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> entries;
    std::string line;
    if (std::getline(in, line)) entries["header"] = line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return entries;
}

// Where the Trash says an item came from.
inline std::filesystem::path trashedFrom(const std::filesystem::path& trash, const std::string& name) {
    return percentDecoded(readTrashInfo(trash / "info" / (name + ".trashinfo"))["Path"]);
}

}  // namespace karvona::testing
