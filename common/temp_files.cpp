/*
 * Names temporary files, clears out old ones, and reads and writes whole files. An atomic write
 * goes to a uniquely named sibling, which is flushed, closed and then renamed over the target. The
 * sibling's name follows a fixed pattern that can be recognised later, so a cleanup pass can pick
 * out leftovers. Read and write failures are thrown with the errno of the call that failed, while
 * cleanup skips what it can't examine or remove.
 */
#include "common/temp_files.h"
#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/recorder_error.h"
#include "common/uuid.h"

namespace karvona {
namespace {

// Closes its descriptor on every way out of a scope, exceptions included; -1 means it owns
// nothing.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::filesystem::path temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && tmp[0] == '/') return std::filesystem::path(tmp);
    return "/tmp";
}

// Only builds a name; no file is created or reserved.
std::filesystem::path temporaryFilePath(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name += newUUID();
    name += suffix;
    return temporaryDirectory() / name;
}

// Staying in the target's folder keeps both names on one file system, which rename needs.
std::filesystem::path siblingTemporaryPath(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + "." + newUUID() + ".tmp");
}

bool isSiblingTemporaryName(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kUUID = 36;
    // "." + at least one character + "." + UUID + ".tmp"
    if (name.size() < 1 + 1 + 1 + kUUID + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
        return false;
    // The shortest match, ".a." + UUID + ".tmp", has 43 characters: uuidAt is 43 - 4 - 36 = 3, and
    // the dot before it is at index 2.
    const std::size_t uuidAt = name.size() - kSuffix.size() - kUUID;
    return name[uuidAt - 1] == '.' && isValidUUID(name.substr(uuidAt, kUUID));
}

int removeStaleFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                     double maxAgeSeconds) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    const int dirFd = ::dirfd(dir);
    const uid_t me = ::getuid();
    const double now = static_cast<double>(std::time(nullptr));
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !ours(name)) continue;
        struct stat st {};
        // A symbolic link is examined itself, not its target, so the regular-file test below
        // rejects it.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        // With a limit of 3600, a file aged 3600 seconds stays and one aged 3601 goes. A
        // modification time in the future gives a negative age and stays too.
        if (now - static_cast<double>(st.st_mtim.tv_sec) <= maxAgeSeconds) continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto temp = siblingTemporaryPath(target);
    FileDescriptor file;
    // O_EXCL makes the open fail if the name already exists, so another file's content is not
    // overwritten.
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0) throwFileError(errno, _("Could not write"), target.string());

    // Takes the error number by value because unlink may change errno. It always throws, so no
    // caller continues past it.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        throwFileError(err, _("Could not write"), target.string());
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part: if 4096 of 10000 bytes go, the next round offers the
        // remaining 5904.
        ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(file.fd) != 0) fail(errno);
    int fd = file.fd;
    // Ownership is given up before close, so the destructor can't close the same number again if
    // close fails and fail throws.
    file.fd = -1;
    if (::close(fd) != 0) fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
}

std::string readWholeFile(const std::filesystem::path& path) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throwFileError(errno, _("Could not read"), path.string());
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, _("Could not read"), path.string());
        }
        // Zero means end of file, so an empty file gives an empty string. The size is not asked
        // for beforehand.
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace karvona
