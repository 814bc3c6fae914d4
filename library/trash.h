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

// The freedesktop.org home trash: <trash>/files holds the items and
// <trash>/info/<name>.trashinfo records where each came from.
class HomeTrash : public Trash {
public:
    // $XDG_DATA_HOME/Trash (default ~/.local/share/Trash).
    static std::filesystem::path defaultLocation();

    explicit HomeTrash(std::filesystem::path trashDirectory);
    std::filesystem::path trashItem(const std::filesystem::path& item) override;

private:
    std::filesystem::path directory_;
};

// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute.
std::filesystem::path userDataDirectory();
// $XDG_CACHE_HOME, or ~/.cache when unset or not absolute.
std::filesystem::path userCacheDirectory();

}  // namespace karvona
