#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "common/disk_space.h"

namespace karvona::testing {

// Free space the test sets, per folder; none for folders it did not name.
class FakeDiskSpace : public DiskSpace {
public:
    std::optional<FileSystemSpace> space(const std::filesystem::path& path) const override {
        auto it = spaces.find(path);
        if (it == spaces.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::filesystem::path, FileSystemSpace> spaces;
};

}  // namespace karvona::testing
