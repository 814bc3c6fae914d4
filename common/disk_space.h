#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace karvona {

struct FileSystemSpace {
    // Bytes this user may still write.
    std::uint64_t availableBytes = 0;
    // Tells file systems apart: equal for paths on the same one.
    std::uint64_t device = 0;
};

// The free space of file systems. Fakes follow the same contract: none when
// the space cannot be told (the caller then goes on as if there were room).
class DiskSpace {
public:
    virtual ~DiskSpace() = default;
    virtual std::optional<FileSystemSpace> space(const std::filesystem::path& path) const = 0;
};

// statvfs(3) and stat(2).
class SystemDiskSpace : public DiskSpace {
public:
    std::optional<FileSystemSpace> space(const std::filesystem::path& path) const override;
};

}  // namespace karvona
