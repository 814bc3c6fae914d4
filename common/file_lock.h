#pragma once

#include <filesystem>

namespace karvona {

// An advisory lock (flock) on a lock file, held by this process until
// released or destroyed. Lock files are never removed, so two processes always
// lock the same file. Child processes do not inherit the descriptor.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creating, 0600) the lock file; false when it cannot be opened.
    bool open(const std::filesystem::path& path);
    // Without waiting; false when another process holds a conflicting lock.
    // Taking the other kind of lock converts the one held.
    bool tryExclusive();
    bool tryShared();
    // Waits for a shared lock.
    bool shared();
    void unlock();
    void close();

private:
    int fd_ = -1;
};

}  // namespace karvona
