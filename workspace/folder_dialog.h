#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace karvona {

// Asks the user for a folder, as SaveDialog asks for a file. It opens in
// `startFolder`, or, without one, in the user's Music folder. The
// completion runs on the main thread with the chosen folder, or nothing
// when the dialog was dismissed.
class FolderDialog {
public:
    virtual ~FolderDialog() = default;
    virtual void runFolderDialog(const std::string& title, const std::optional<std::filesystem::path>& startFolder,
                                 std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

}  // namespace karvona
