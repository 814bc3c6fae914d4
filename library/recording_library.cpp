/*
 * Sets up the library's folders and maps recording identifiers to the files on disk. The
 * constructor creates the root first, then settles where working audio goes, and last builds the
 * index that answers listings. Paths are derived from captureAudioURL, which rejects identifiers
 * that are not UUIDs, so the other path methods inherit that check. storedFiles walks the folder
 * itself, apart from the index, and gives the sorted snapshot that clearing the library relies on.
 */
#include "library/recording_library.h"
#include "common/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/artwork.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

// Splits "<stem>.<extension>" at the last full stop; a name starting with its
// only full stop (".hidden") has no extension.
bool splitName(const std::string& name, std::string& stem, std::string& extension) {
    auto dot = name.rfind('.');
    // On false both outputs are left as they were.
    if (dot == std::string::npos || dot == 0) return false;
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    return true;
}

bool fileExists(const std::filesystem::path& path) {
    struct stat st {};
    // Follows symbolic links, and treats every failure of stat as absence.
    return ::stat(path.c_str(), &st) == 0;
}

// The direct entries of a folder in listing order, "." and ".." left out.
std::vector<std::string> listFolder(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throwFileError(errno, _("Could not list the folder"), folder.string());
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    // Saved at once, as closedir may overwrite errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) throwFileError(err, _("Could not list the folder"), folder.string());
    return names;
}

// Hands back a reference to the caller's argument, often a temporary, so the result must be copied
// within the same expression, as captureAudioURL does by returning it by value.
const std::filesystem::path& validated(const std::string& id, const std::filesystem::path& path) {
    if (!isValidUUID(id)) throw RecorderError(_("Invalid recording."));
    return path;
}

RecordingLibrary::StoredFile storedFile(std::string name, const struct stat& st) {
    RecordingLibrary::StoredFile file;
    file.name = std::move(name);
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    file.modified = RecordingLibrary::Clock::time_point(std::chrono::duration_cast<RecordingLibrary::Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Gives away a file replaced by another of the same name, size and time.
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    return file;
}

}  // namespace

// 1700-01-01: far enough back for any file, near enough for nanosecond time points.
const RecordingLibrary::Clock::time_point RecordingLibrary::farPast =
    Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(-8520336000LL)));

void RenameFileMover::moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Never over an entry that appeared meanwhile: a restore must not cost a file.
    if (renameNoReplace(from, to) != 0) throwFileError(errno, _("Could not move"), from.string());
}

// Leaves log null and staging empty, so the constructor picks ".staging" beside the library
// folder.
LibraryEnvironment RecordingLibrary::defaultEnvironment() {
    LibraryEnvironment env;
    env.root = userDataDirectory() / "Karvona" / "Recordings";  // not translated: the folder on disk
    env.trash = std::make_shared<HomeTrash>(HomeTrash::defaultLocation());
    env.mover = std::make_shared<RenameFileMover>();
    env.now = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
    env.listCacheFile = userCacheDirectory() / "karvona" / "library-list.cache";
    return env;
}

RecordingLibrary::RecordingLibrary() : RecordingLibrary(defaultEnvironment()) {}

RecordingLibrary::RecordingLibrary(LibraryEnvironment environment) : env_(std::move(environment)) {
    std::error_code error;
    // An existing folder is no error here.
    std::filesystem::create_directories(env_.root, error);
    if (error) throwFileError(error.value(), _("Could not create the library folder"), env_.root.string());
    if (!std::filesystem::is_directory(env_.root, error))
        throwFileError(ENOTDIR, _("Could not create the library folder"), env_.root.string());

    // Without dropping a trailing slash, parent_path would give the library folder itself and
    // staging would land inside it.
    auto libraryFolder = env_.root;
    if (libraryFolder.filename().empty()) libraryFolder = libraryFolder.parent_path();
    // mkdir below makes one level only. The default's parent exists by now because the root was
    // just created; a custom folder needs an existing parent, or the temporary directory is used.
    staging_ = env_.staging.empty() ? libraryFolder.parent_path() / ".staging" : env_.staging;
    // Only this user may see recordings in the making. Without the folder,
    // working audio goes to the temporary directory as before.
    if (::mkdir(staging_.c_str(), 0700) != 0 && errno != EEXIST)
        staging_ = temporaryDirectory();
    else if (!std::filesystem::is_directory(staging_, error))
        staging_ = temporaryDirectory();
    // The library outlives its index; the callback is read when a report is due.
    index_ = std::make_shared<LibraryIndex>(
        env_.root, LibraryIndex::Options{env_.listCacheFile, env_.now, env_.log, [this](const std::string& message) {
                                             // The lambda holds a bare this. The mutexes among the
                                             // members keep the library from being copied or moved
                                             // to another address.
                                             if (onUnreadableDocument) onUnreadableDocument(message);
                                         }});
}

std::filesystem::path RecordingLibrary::captureAudioURL(const std::string& id) const {
    return validated(id, env_.root / (id + ".caf"));
}

// Prefers the .caf. The .wav path is returned without a check, so a recording with no audio yields
// a path that doesn't exist.
std::filesystem::path RecordingLibrary::audioURL(const std::string& id) const {
    auto caf = captureAudioURL(id);
    if (fileExists(caf)) return caf;
    return env_.root / (id + ".wav");
}

std::filesystem::path RecordingLibrary::metadataURL(const std::string& id) const {
    // The dot of ".caf" is the only one in the name, since a valid identifier has none, so the
    // swap gives "<id>.json".
    return captureAudioURL(id).replace_extension(".json");
}

// Lists audio, documents and pictures, the latter as "<id>.art/<name>". Other entries are passed
// over, so they neither count towards the size nor make a pending clear look outdated.
std::vector<RecordingLibrary::StoredFile> RecordingLibrary::storedFiles() const {
    std::vector<StoredFile> files;
    for (const auto& name : listFolder(env_.root)) {
        std::string stem, extension;
        if (!splitName(name, stem, extension)) continue;
        if (extension != "caf" && extension != "wav" && extension != "json" && extension != "art") continue;
        if (!isValidUUID(stem)) continue;

        const auto path = env_.root / name;
        struct stat st {};
        // lstat doesn't follow links, so a symbolic link fails the type checks below and is left
        // out. An entry that vanishes after the listing makes the whole call throw.
        if (::lstat(path.c_str(), &st) != 0)
            throwFileError(errno, _("Could not read the attributes of"), path.string());
        if (extension == "art") {
            // A recording's pictures take room too, and go when it goes.
            if (!S_ISDIR(st.st_mode)) continue;
            for (const auto& picture : listFolder(path)) {
                struct stat pictureStat {};
                // Unlike above, a picture whose attributes can't be read is skipped rather than
                // failing the call.
                if (!isArtworkFileName(picture) || ::lstat((path / picture).c_str(), &pictureStat) != 0 ||
                    !S_ISREG(pictureStat.st_mode))
                    continue;
                files.push_back(storedFile(name + "/" + picture, pictureStat));
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        files.push_back(storedFile(name, st));
    }
    // Folder order may differ between two calls. Sorting by name, which is unique here, lets
    // clearLibrary compare two snapshots with a plain !=.
    std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
    return files;
}

// Parses the text the index produces; callers that only pass the list on can take listingJSON and
// save that work.
Json RecordingLibrary::listRecordings() const { return Json::parse(listingJSON()); }

std::string RecordingLibrary::listingJSON() const { return index_->listingJSON(); }

}  // namespace karvona
