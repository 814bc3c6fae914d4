#pragma once

#include <filesystem>

namespace karvona {

// Moves items to the user's Trash and reports where each one went.
class Trash {
public:
    virtual ~Trash() = default;
    // Throws PlatformError; returns the item's new location.
    virtual std::filesystem::path trashItem(const std::filesystem::path& item) = 0;
};

}  // namespace karvona
