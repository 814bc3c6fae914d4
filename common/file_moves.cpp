#include "common/file_moves.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fault_points.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"

namespace karvona {
namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes now, reporting a failure (a late write error shows up here).
    int close() {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
};

// Copies every byte of the open `in` to the open `out` at its position. The
// kernel copies where it can; plain reads and writes elsewhere.
void copyBytes(int in, const std::filesystem::path& from, int out, const std::filesystem::path& to) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throwFileError(errno, _("Could not read"), from.string());
    off_t done = 0;
    std::vector<char> buffer;
    while (done < st.st_size) {
        if (buffer.empty()) {
            const ssize_t sent = ::sendfile(out, in, &done, static_cast<std::size_t>(st.st_size - done));
            if (sent > 0) continue;
            if (sent < 0 && errno == EINTR) continue;
            if (sent == 0) throwFileError(EIO, _("Could not read"), from.string());
            if (errno != EINVAL && errno != ENOSYS) throwFileError(errno, _("Could not write"), to.string());
            buffer.resize(1 << 20);
        }
        const ssize_t got = ::pread(in, buffer.data(), buffer.size(), done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, _("Could not read"), from.string());
        }
        if (got == 0) throwFileError(EIO, _("Could not read"), from.string());
        writeAll(out, buffer.data(), static_cast<std::size_t>(got), to);
        done += got;
    }
}

// Copies every byte of `in` into `out` and flushes `out` to disk.
void copyContent(int in, const std::filesystem::path& from, int out, const std::filesystem::path& to) {
    copyBytes(in, from, out, to);
    if (::fsync(out) != 0) throwFileError(errno, _("Could not write"), to.string());
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Makes a rename in the folder last through a power cut; a failure changes
// nothing the user could act on.
void syncFolder(const std::filesystem::path& folder) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

void writeAll(int fd, const void* data, std::size_t count, const std::filesystem::path& to) {
    auto bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, _("Could not write"), to.string());
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;

    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        // A hard link is exclusive by itself.
        if (::link(from.c_str(), to.c_str()) != 0) return -1;
        ::unlink(from.c_str());
        return 0;
    }
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

void appendFile(const std::filesystem::path& from, int out, const std::filesystem::path& to) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throwFileError(errno, _("Could not read"), from.string());
    copyBytes(in.fd, from, out, to);
}

void moveFileWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameNoReplace(from, to) == 0) return;
    int err = errno;
    if (err == EPERM || err == ENOTSUP) err = EXDEV;  // no hard links here either
    if (err != EXDEV) throwFileError(err, _("Could not move the recording to"), to.string());

    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throwFileError(errno, _("Could not read"), from.string());
    struct stat source {};
    const mode_t mode = ::fstat(in.fd, &source) == 0 ? (source.st_mode & 0777) : 0644;
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.fd < 0) throwFileError(errno, _("Could not move the recording to"), to.string());
    try {
        // The source, the only other copy, is deleted next: flushed first.
        copyContent(in.fd, from, out.fd, to);
        if (out.close() != 0) throwFileError(errno, _("Could not write"), to.string());
    } catch (...) {
        ::unlink(to.c_str());  // ours: it was created exclusively above
        throw;
    }
    ::unlink(from.c_str());
}

void replaceWithCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throwFileError(errno, _("Could not read"), from.string());
    const std::filesystem::path folder = folderOf(to);
    const std::filesystem::path sibling = siblingTemporaryPath(to);

    // An unnamed file vanishes by itself when the process dies before it is
    // in place; it gets its hidden name only for the rename.
    Descriptor out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    bool named = out.fd < 0;
    if (named) {
        out.fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0) throwFileError(errno, _("Could not write"), to.string());
    }
    try {
        copyContent(in.fd, from, out.fd, to);
        if (const int err = injectedFault(kFaultBeforeReplace, to.c_str()))
            throwFileError(err, _("Could not write"), to.string());
        if (!named) {
            const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, sibling.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throwFileError(errno, _("Could not write"), to.string());
            named = true;
        }
        if (out.close() != 0) throwFileError(errno, _("Could not write"), to.string());
        if (::rename(sibling.c_str(), to.c_str()) != 0) throwFileError(errno, _("Could not write"), to.string());
    } catch (...) {
        if (named) ::unlink(sibling.c_str());
        throw;
    }
    syncFolder(folder);
}

}  // namespace karvona
