#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace karvona {

// Asks the user where to save a file. The completion runs on the main thread
// with the chosen location, or nothing when the dialog was dismissed.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual void runSaveDialog(const std::string& suggestedName, const std::string& mimeType,
                               std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

}  // namespace karvona
