#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace karvona {

// Asks the user for a folder, as SaveDialog asks for a file. The completion
// runs on the main thread with the chosen folder, or nothing when the dialog
// was dismissed.
class FolderDialog {
public:
    virtual ~FolderDialog() = default;
    virtual void runFolderDialog(const std::string& title,
                                 std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

}  // namespace karvona
