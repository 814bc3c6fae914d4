// Recovery of what a run that ended abnormally (a crash, a kill, a power
// cut) left behind: working audio in the staging folder, documents left in
// the "recording" state, and temporary files nobody removed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/text.h"
#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "common/writer_records.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

constexpr std::string_view kWorkingPrefix = "karvona-";
constexpr std::string_view kWorkingSuffix = ".caf";
constexpr double kStaleSeconds = 24 * 60 * 60;
// A start document is small; larger documents are not read at launch, so
// that a big library costs no more than a folder listing.
constexpr std::uintmax_t kStartDocumentBytes = 64 * 1024;

bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The recording id in a working file's name "karvona-<id>.caf", or nothing.
std::optional<std::string> workingFileId(std::string_view name) {
    if (!name.starts_with(kWorkingPrefix) || !name.ends_with(kWorkingSuffix)) return std::nullopt;
    name.remove_prefix(kWorkingPrefix.size());
    name.remove_suffix(kWorkingSuffix.size());
    if (!isValidUUID(name)) return std::nullopt;
    return std::string(name);
}

// The regular files of folder, owned by this user, that are working audio.
void collectWorkingFiles(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (!workingFileId(path.filename().string())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        found.push_back(path);
    }
}

// A document in the "recording" state, read without parsing the many that
// are not: the library writes its documents compact, so the member shows
// up exactly so.
std::optional<Json> unfinishedDocument(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = readWholeFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.find("\"state\":\"recording\"") == std::string::npos) return std::nullopt;
    Json document = parseBoundedJSON(bytes);
    if (!document.is_object() || stringMember(document, "state") != "recording") return std::nullopt;
    return document;
}

std::optional<Json> readableDocument(const std::filesystem::path& path) {
    try {
        Json document = readDocumentFile(path);
        if (document.is_object()) return document;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string problem(const std::filesystem::path& path, const std::string& reason) {
    // File errors read "<action> “<path>”: <why>"; the path is named once.
    std::string why = reason;
    const std::string named = inQuotes(path.string()) + ": ";
    if (const auto at = why.find(named); at != std::string::npos) why.erase(0, at + named.size());
    if (!why.empty() && why.back() == '.') why.pop_back();
    // TRANSLATORS: %1$s is a file's path, %2$s why it could not be recovered.
    return formatText(_("Could not recover \u201c%1$s\u201d (%2$s); it was left where it is."), path.string(), why);
}

}  // namespace

bool RecordingLibrary::claimStagingFolder() {
    if (staging_ == temporaryDirectory()) return false;
    // Every run holds the alive lock shared for as long as it lives; a run
    // that gets it exclusively, while holding the recovery lock that keeps
    // two launches from testing at once, knows that no other run is alive.
    if (!recoveryLock_.open(staging_ / "recovery.lock") || !aliveLock_.open(staging_ / "alive.lock")) return false;
    bool alone = recoveryLock_.tryExclusive();
    if (alone) alone = aliveLock_.tryExclusive();
    // Converts the exclusive lock; others only ever test it under the
    // recovery lock, so nobody slips in meanwhile.
    aliveLock_.shared();
    if (!alone) recoveryLock_.unlock();
    return alone;
}

void RecordingLibrary::endRecoveryClaim() { recoveryLock_.unlock(); }

std::vector<std::filesystem::path> RecordingLibrary::leftWorkingFiles() const {
    std::vector<std::filesystem::path> found;
    collectWorkingFiles(staging_, found);
    if (temporaryDirectory() != staging_) collectWorkingFiles(temporaryDirectory(), found);
    std::sort(found.begin(), found.end());
    return found;
}

AbandonedWork RecordingLibrary::inspectAbandonedWork(const std::vector<std::filesystem::path>& workingFiles) const {
    AbandonedWork work;
    std::set<std::string> handled;
    for (const auto& file : workingFiles) {
        auto id = workingFileId(file.filename().string());
        if (!id) continue;
        // Audio of that name in the library already belongs to a finished
        // recording: this one gets an id of its own.
        if (entryExists(env_.root / (*id + ".caf")) || entryExists(env_.root / (*id + ".wav"))) id = newUUID();
        handled.insert(*id);
        const std::optional<Json> start = readableDocument(metadataURL(*id));
        try {
            Json document = recoveredMetadata(*id, file, start ? &*start : nullptr);
            if (integerMember(document, "frames").value_or(0) < 1) {
                work.emptyWorkingFiles.push_back(file);
                if (start && stringMember(*start, "state") == "recording") work.emptyStarts.push_back(*id);
                continue;
            }
            work.recordings.push_back({*id, file, std::move(document)});
        } catch (const std::exception& error) {
            work.unreadable.push_back(problem(file, error.what()));
        }
    }

    std::error_code error;
    for (std::filesystem::directory_iterator it(env_.root, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        const std::string id = path.stem().string();
        if (!isValidUUID(id) || handled.count(id)) continue;
        std::error_code sizeError;
        if (it->file_size(sizeError) > kStartDocumentBytes || sizeError) continue;
        std::optional<Json> start;
        try {
            start = unfinishedDocument(path);
        } catch (const std::exception&) {
            continue;  // unreadable documents are the list's to report
        }
        if (!start) continue;
        const auto audio = audioURL(id);
        if (!entryExists(audio)) {
            work.emptyStarts.push_back(id);
            continue;
        }
        // The recording was finished into the library, but its saved
        // document was never written.
        try {
            work.recordings.push_back({id, {}, recoveredMetadata(id, audio, &*start)});
        } catch (const std::exception& failure) {
            work.unreadable.push_back(problem(audio, failure.what()));
        }
    }
    return work;
}

RecoveryOutcome RecordingLibrary::recoverAbandonedWork(const AbandonedWork& work, const std::string& busyId) {
    RecoveryOutcome outcome;
    outcome.problems = work.unreadable;
    // A document read in the background may have been finished, renamed or
    // moved to the Trash since.
    auto unfinished = [this](const std::string& id) -> std::optional<Json> {
        auto document = readableDocument(metadataURL(id));
        if (!document || stringMember(*document, "state") != "recording") return std::nullopt;
        return document;
    };

    for (const auto& recording : work.recordings) {
        if (recording.id == busyId) continue;
        try {
            if (recording.workingAudio.empty()) {
                const auto now = unfinished(recording.id);
                if (!now) continue;
                Json document = recording.document;
                if (auto title = stringMember(*now, "title")) document["title"] = *title;
                writeMetadata(document);
            } else {
                // The document first: should the move fail, the audio stays
                // where the next launch finds it again.
                writeMetadata(recording.document);
                moveFileWithoutReplacing(recording.workingAudio, captureAudioURL(recording.id));
            }
            ++outcome.recovered;
            outcome.recoveredIds.push_back(recording.id);
        } catch (const std::exception& error) {
            outcome.problems.push_back(problem(
                recording.workingAudio.empty() ? audioURL(recording.id) : recording.workingAudio, error.what()));
        }
    }

    auto toTrash = [this](const std::filesystem::path& path) {
        try {
            if (env_.trash && entryExists(path)) env_.trash->trashItem(path);
        } catch (const std::exception&) {
            // Left where it is; the next launch tries again.
        }
    };
    for (const auto& file : work.emptyWorkingFiles) toTrash(file);
    for (const auto& id : work.emptyStarts) {
        if (id == busyId || entryExists(audioURL(id)) || !unfinished(id)) continue;
        if (entryExists(staging_ / (std::string(kWorkingPrefix) + id + std::string(kWorkingSuffix)))) continue;
        toTrash(metadataURL(id));
    }
    return outcome;
}

std::string RecordingLibrary::recoveryMessage(const RecoveryOutcome& outcome) {
    std::string message;
    if (outcome.recovered > 0)
        message = formatText(P_("Recovered %d recording after Karvona stopped unexpectedly.",
                                "Recovered %d recordings after Karvona stopped unexpectedly.", outcome.recovered),
                             outcome.recovered);
    for (const auto& problem : outcome.problems) message += (message.empty() ? "" : " ") + problem;
    return message;
}

void RecordingLibrary::removeStaleTemporaryFiles() const {
    removeStaleFiles(
        temporaryDirectory(),
        [](std::string_view name) {
            // Working audio is recovered, never removed.
            if (name.starts_with(kWorkingPrefix)) return !name.ends_with(kWorkingSuffix);
            return name.starts_with("preview-");
        },
        kStaleSeconds);
    removeStaleFiles(env_.root, isSiblingTemporaryName, kStaleSeconds);
    removeAbandonedWrites(writerRecords());
}

std::filesystem::path RecordingLibrary::writerRecords() const {
    // The temporary directory is shared: there a folder of this user's own.
    if (staging_ == temporaryDirectory()) return staging_ / ("karvona-writers-" + std::to_string(::getuid()));
    return staging_ / "writers";
}

}  // namespace karvona
