/*
 * Reports the free bytes and device number for a path, or nothing if either system call fails.
 */
#include "common/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace karvona {

std::optional<FileSystemSpace> SystemDiskSpace::space(const std::filesystem::path& path) const {
    struct statvfs fs {};
    struct stat st {};
    if (::statvfs(path.c_str(), &fs) != 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes; widening first avoids 32-bit overflow.
    return FileSystemSpace{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                           static_cast<std::uint64_t>(st.st_dev)};
}

}  // namespace karvona
