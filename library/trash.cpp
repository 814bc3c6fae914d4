/*
 * Moves an item into a trash directory and works out the user's data and cache directories from
 * the environment. HomeTrash::trashItem makes the two subfolders, then tries one candidate name
 * after another: it writes the info file first, which claims the name, and only then renames the
 * item into place. A name taken in either folder leads to the next candidate, while other errors
 * end the call with an exception. The info file is unlinked again when the move does not happen.
 */
#include "library/trash.h"
#include "common/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/file_moves.h"
#include "common/recorder_error.h"

namespace karvona {
namespace {

constexpr const char* kTrashAction = N_("Could not move to the Trash");

// Uses lstat so that a symbolic link counts as an entry even when its target is gone. On false,
// errno holds the reason.
bool entryExists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates path and its missing parents with mode 0700, as the base-directory
// convention asks for folders it creates.
void makeDirectories(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throwFileError(ENOTDIR, _("Could not create"), path.string());
    }
    // The recursion ends at the nearest existing ancestor; the comparison with path stops it at
    // the root, which is its own parent.
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) makeDirectories(parent);
    // EEXIST is accepted because another process may create the folder after the check above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throwFileError(errno, _("Could not create"), path.string());
}

// URL escaping of an absolute path: every byte outside the unreserved set
// except "/" becomes %XX.
std::string percentEncoded(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The unsigned type keeps bytes from 0x80 up positive, so both hex lookups stay within the
    // table: byte 0xC3 gives indexes 12 and 3, hence "%C3".
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string localDeletionDate() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// "name", then "stem.2.ext", "stem.3.ext", …; a name without an extension
// (or a dot file) gets the counter at its end.
std::string candidateName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const std::string counter = "." + std::to_string(attempt);
    // Only the last dot counts: "song.mp3" at attempt 2 becomes "song.2.mp3", "a.tar.gz" becomes
    // "a.tar.2.gz" and ".profile" becomes ".profile.2".
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + counter;
    return name.substr(0, dot) + counter + name.substr(dot);
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so each round resumes after the bytes already
        // taken.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// $<variable> when it is an absolute path, else <home>/<fallback>.
std::filesystem::path xdgDirectory(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    std::string homeDir;
    if (home && home[0] == '/') {
        homeDir = home;
    } else {
        struct passwd pw;
        struct passwd* result = nullptr;
        // The strings of pw point into buf, so the home path is copied into homeDir before buf
        // goes away.
        std::vector<char> buf(16384);
        if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
            homeDir = result->pw_dir;
        else
            homeDir = "/";
    }
    return std::filesystem::path(homeDir) / fallback;
}

}  // namespace

std::filesystem::path userDataDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path userCacheDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path HomeTrash::defaultLocation() {
    return userDataDirectory() / "Trash";  // not translated: a folder
}

HomeTrash::HomeTrash(std::filesystem::path trashDirectory) : directory_(std::move(trashDirectory)) {}

std::filesystem::path HomeTrash::trashItem(const std::filesystem::path& item) {
    std::filesystem::path original = std::filesystem::absolute(item);
    // "folder/" names the folder itself.
    while (original.has_relative_path() && original.filename().empty()) original = original.parent_path();
    const std::string name = original.filename().string();
    // The root directory has no file name and ends up here with an empty one.
    if (name.empty() || name == "." || name == "..") throwFileError(EINVAL, _(kTrashAction), item.string());
    if (!entryExists(original)) throwFileError(errno, _(kTrashAction), original.string());

    const auto filesDir = directory_ / "files";
    const auto infoDir = directory_ / "info";
    makeDirectories(filesDir);
    makeDirectories(infoDir);

    const std::string info = "[Trash Info]\nPath=" +  // not translated: a key file
                             percentEncoded(original.string()) + "\nDeletionDate=" + localDeletionDate() + "\n";

    for (int attempt = 1;; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const auto infoPath = infoDir / (candidate + ".trashinfo");
        const auto target = filesDir / candidate;

        // The info file, created exclusively, reserves the name.
        int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throwFileError(errno, _(kTrashAction), original.string());
        }
        bool written = writeAll(fd, info);
        // Saved at once, since close and unlink may overwrite errno before the error is thrown.
        int writeErr = errno;
        // close can report a write error that write did not; after a failed write the earlier
        // error is kept.
        if (::close(fd) != 0 && written) {
            written = false;
            writeErr = errno;
        }
        if (!written) {
            ::unlink(infoPath.c_str());
            throwFileError(writeErr, _(kTrashAction), original.string());
        }

        // An existing target must make this fail rather than be overwritten, as the info file only
        // guards names in info/.
        if (renameNoReplace(original, target) == 0) return target;
        int err = errno;
        ::unlink(infoPath.c_str());
        // An entry in files/ without its info file (left by another program)
        // still holds the name.
        if (err == EEXIST || err == ENOTEMPTY) continue;
        throwFileError(err, _(kTrashAction), original.string());
    }
}

}  // namespace karvona
