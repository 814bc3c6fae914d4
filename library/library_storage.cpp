/*
 * Empties the recording library in two steps and reports how much it holds. prepareLibraryClear
 * keeps a snapshot of the stored files and hands out a token with their totals; clearLibrary
 * accepts that token once, lists the library again and refuses when the snapshot no longer
 * matches. The files then gather in a new folder beside the library, which goes to the Trash as
 * one item. If a move or the trashing fails, the files already moved are put back and the call
 * ends in an exception.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/recorder_error.h"
#include "common/text.h"
#include "common/uuid.h"
#include "library/recording_library.h"

namespace karvona {
namespace {

// The limit itself is already too late: a clear prepared at 1000 is refused from 1300 on.
constexpr double kConfirmationLifetimeSeconds = 300;
constexpr const char* kExpiredMessage = N_("This confirmation has expired. Cancel and try again.");
constexpr const char* kChangedMessage = N_("The library changed. Cancel and review the new size before trying again.");

// The recording a stored file belongs to: "<id>" of "<id>.caf" and of a
// picture "<id>.art/<name>".
std::string stemOf(const std::string& name) {
    // Cutting at the slash comes first, since the last full stop of "<id>.art/p.png" belongs to
    // the picture.
    const std::string owner = name.substr(0, name.find('/'));
    auto dot = owner.rfind('.');
    return dot == std::string::npos ? owner : owner.substr(0, dot);
}

}  // namespace

Json RecordingLibrary::storageSummary(const std::vector<StoredFile>& files) {
    std::uint64_t bytes = 0;
    // Identifiers that differ only in letter case name one recording.
    std::set<UUIDBytes> recordings;
    for (const auto& file : files) {
        bytes += file.bytes;
        // An <id>.caf of 1000 bytes, its .json of 200 and one picture of 300 give 1500 bytes, 3
        // files and a count of 1.
        if (auto uuid = parseUUID(stemOf(file.name))) recordings.insert(*uuid);
    }
    return Json{{"bytes", bytes}, {"count", recordings.size()}, {"files", files.size()}};
}

Json RecordingLibrary::prepareLibraryClear() {
    auto files = storedFiles();
    if (files.empty()) throw RecorderError(_("The recording library is already empty."));
    // Has to precede the next statement, which moves the list away.
    Json summary = storageSummary(files);
    // A second call replaces the first snapshot, and with it the first token stops working.
    pendingClear_ = PendingClear{newUUID(), std::move(files), env_.now()};
    summary["token"] = pendingClear_->token;
    return summary;
}

void RecordingLibrary::cancelLibraryClear(const std::string& token) {
    // A token from an earlier prepare leaves the current confirmation standing.
    if (pendingClear_ && pendingClear_->token == token) pendingClear_.reset();
}

Json RecordingLibrary::clearLibrary(const std::string& token) {
    if (!pendingClear_ || pendingClear_->token != token) throw RecorderError(_(kExpiredMessage));
    // Whatever happens from here, this confirmation is used up.
    const PendingClear confirmation = std::move(*pendingClear_);
    // Moving the value out leaves the optional engaged, so it must be emptied explicitly.
    pendingClear_.reset();

    if (env_.now() - confirmation.prepared >= kConfirmationLifetimeSeconds) throw RecorderError(_(kChangedMessage));
    // Compares name, size, modification time and inode of each file; nothing has been moved yet,
    // so refusing here costs nothing.
    if (storedFiles() != confirmation.files) throw RecorderError(_(kChangedMessage));

    auto libraryFolder = env_.root;
    // A root ending in a slash has an empty filename: "/a/Recordings/" becomes "/a/Recordings",
    // whose parent is "/a".
    if (libraryFolder.filename().empty()) libraryFolder = libraryFolder.parent_path();
    const auto staging = libraryFolder.parent_path() /
                         ("Karvona recordings \u2014 " + newUUID());  // not translated: a folder found by it
    // One new folder; its parent is the library's own parent, never created here.
    if (::mkdir(staging.c_str(), 0777) != 0) throwFileError(errno, _("Could not create"), staging.string());

    RenameFileMover plainMover;
    FileMover& mover = env_.mover ? *env_.mover : plainMover;
    std::vector<std::string> moved;
    // Never returns normally; the Json return type only lets the catch blocks write "return
    // restore(error)".
    auto restore = [&](const std::exception& error) -> Json {
        bool allBack = true;
        for (const auto& name : moved) {
            try {
                mover.moveItem(staging / name, env_.root / name);
            } catch (const std::exception&) {
                // One failure doesn't stop the loop, so as many files as possible get back. The
                // folder is then kept, as it still holds the rest.
                allBack = false;
            }
        }
        if (!allBack)
            throw RecorderError(formatText(_("Clearing stopped. Recoverable recording files remain at %s. Do not clear "
                                             "again until they are restored."),
                                           staging.string()));
        ::rmdir(staging.c_str());
        throw RecorderError(
            formatText(_("Could not move recordings to Trash. Your recordings were restored. %s"), error.what()));
    };

    // The recordings' picture folders go with them.
    std::vector<std::string> items;
    // A set, because <id>.caf and <id>.json share one picture folder, which can be moved only
    // once.
    std::set<std::string> stems;
    for (const auto& file : confirmation.files) {
        if (file.name.find('/') == std::string::npos) items.push_back(file.name);
        stems.insert(stemOf(file.name));
    }
    for (const auto& stem : stems) {
        struct stat st {};
        if (::lstat((env_.root / (stem + ".art")).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            items.push_back(stem + ".art");
    }
    for (const auto& name : items) {
        try {
            mover.moveItem(env_.root / name, staging / name);
        } catch (const std::exception& error) {
            return restore(error);
        }
        // Recorded only after the move succeeded, so restore never looks for an item that stayed
        // in the library.
        moved.push_back(name);
    }

    std::filesystem::path trashed;
    try {
        if (!env_.trash) throw RecorderError(_("The Trash is not available."));
        trashed = env_.trash->trashItem(staging);
    } catch (const std::exception& error) {
        return restore(error);
    }

    Json result = storageSummary(confirmation.files);
    result["ok"] = true;
    // When the Trash reports no path, the folder's own path is given instead.
    result["trashFolder"] = (trashed.empty() ? staging : trashed).string();
    return result;
}

}  // namespace karvona
