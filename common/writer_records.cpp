#include "common/writer_records.h"
#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"

namespace karvona {
namespace {

constexpr std::string_view kRecordSuffix = ".lock";
constexpr std::string_view kDraftSuffix = ".new";
// A draft is renamed within moments; one this old was left by a writer
// killed while making it.
constexpr double kStaleDraftSeconds = 60;
// A record holds one path.
constexpr std::size_t kMostRecordBytes = 8192;

bool lockWith(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::filesystem::path recordPath(const std::filesystem::path& records, std::string_view uuid) {
    return records / (std::string(uuid) + std::string(kRecordSuffix));
}

bool isOwnRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// The written file a record names, read from its open descriptor.
std::string recordedPath(int fd) {
    std::string text(kMostRecordBytes, '\0');
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, text.data() + length, text.size() - length, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
        if (length == text.size()) return {};
    }
    text.resize(length);
    return text;
}

// Removes the file a dead writer's record names and its hidden copies.
int removeWritten(const std::filesystem::path& written, std::string_view uuid) {
    const std::string name = written.filename().string();
    // Only what a writer of this kind makes: a hidden or staging file with
    // its UUID, never working audio, which is recovered.
    const bool hidden = name.size() >= 2 && name.front() == '.';
    const bool staging = name.starts_with("karvona-") && !name.ends_with(".caf");
    if (!(hidden || staging) || name.find(uuid) == std::string::npos || !written.is_absolute()) return 0;
    int removed = 0;
    if (isOwnRegularFile(written) && ::unlink(written.c_str()) == 0) ++removed;
    const std::filesystem::path folder = written.parent_path();
    const std::string copyPrefix = "." + name + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return removed;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (!entryName.starts_with(copyPrefix) || !isSiblingTemporaryName(entryName)) continue;
        const auto copy = folder / std::string(entryName);
        if (isOwnRegularFile(copy) && ::unlink(copy.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

WriterRecord::~WriterRecord() { release(); }

void WriterRecord::hold(const std::filesystem::path& records, std::string_view uuid,
                        const std::filesystem::path& written) {
    release();
    std::error_code ignored;
    std::filesystem::create_directories(records, ignored);
    const auto path = recordPath(records, uuid);
    // Written and locked under a name no cleaner reads, then renamed: a
    // record is never seen unlocked or half written while its writer lives.
    const auto draft = records / (path.filename().string() + std::string(kDraftSuffix));
    const int fd = ::open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwFileError(errno, _("Could not write"), path.string());
    const std::string text = written.string();
    if (!lockWith(fd, LOCK_EX) || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(draft.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(draft.c_str());
        ::close(fd);
        throwFileError(error, _("Could not write"), path.string());
    }
    path_ = path;
    fd_ = fd;
}

void WriterRecord::release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool writerIsAlive(const std::filesystem::path& records, std::string_view uuid) {
    const auto path = recordPath(records, uuid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = !lockWith(fd, LOCK_SH | LOCK_NB) && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int removeAbandonedWrites(const std::filesystem::path& records) {
    DIR* dir = ::opendir(records.c_str());
    if (!dir) return 0;
    const int dirFd = ::dirfd(dir);
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(kRecordSuffix)) continue;
        const std::string_view uuid = name.substr(0, name.size() - kRecordSuffix.size());
        if (!isValidUUID(uuid)) continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Held: its writer lives. Otherwise it is ours to clear; another
        // instance clearing it at the same time finds the files gone.
        if (lockWith(fd, LOCK_EX | LOCK_NB)) {
            removed += removeWritten(recordedPath(fd), uuid);
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
    const std::string draftSuffix = std::string(kRecordSuffix) + std::string(kDraftSuffix);
    removeStaleFiles(
        records, [&](std::string_view name) { return name.ends_with(draftSuffix); }, kStaleDraftSeconds);
    return removed;
}

}  // namespace karvona
