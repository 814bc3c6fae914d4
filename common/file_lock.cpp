/*
 * Wraps flock() on one owned descriptor. open() must succeed before a lock can be taken; without a
 * descriptor the lock calls return false.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace karvona {
namespace {

bool lockWith(int fd, int operation) {
    if (fd < 0) return false;
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        // A signal only restarts the wait; a conflicting lock in non-blocking mode ends here.
        if (errno != EINTR) return false;
    }
}

}  // namespace

FileLock::~FileLock() { close(); }

bool FileLock::open(const std::filesystem::path& path) {
    // Reopening gives up the previous descriptor first.
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

bool FileLock::tryExclusive() { return lockWith(fd_, LOCK_EX | LOCK_NB); }
bool FileLock::tryShared() { return lockWith(fd_, LOCK_SH | LOCK_NB); }
bool FileLock::shared() { return lockWith(fd_, LOCK_SH); }
void FileLock::unlock() { lockWith(fd_, LOCK_UN); }

void FileLock::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace karvona
