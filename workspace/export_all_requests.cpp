// "export-all": every track of a recording into a folder the user chooses,
// several at a time. When files of the same names are there already, the
// reply asks the page once what to do, and a second "export-all" with the
// reply's token and the user's choice goes ahead. The reply of the export
// itself is its summary; "export-status" shows each track meanwhile and
// "cancel-export" stops it.
#include <sys/stat.h>

#include <set>

#include "common/recorder_error.h"
#include "common/text.h"
#include "common/uuid.h"
#include "library/recording_metadata.h"
#include "workspace/export_messages.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

using export_messages::kBusy;
using export_messages::kCancelled;
using export_messages::kCancelledCode;
using export_messages::kUnsupportedFormat;
constexpr const char* kNoTracks = N_("Mark the tracks to export first.");
constexpr const char* kExpired = N_("This choice has expired. Export the tracks again.");
// How long the question about files already there stays open.
constexpr double kChoiceLifetimeSeconds = 600;

// lstat does not follow links, so a dangling symlink still counts as a name in use.
bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Text that matches none of the three gives no value, which handleExportAll answers as a
// cancellation.
std::optional<CollisionChoice> collisionChoice(const std::string& text) {
    if (text == "replace") return CollisionChoice::Replace;
    if (text == "keep-both") return CollisionChoice::KeepBoth;
    if (text == "skip") return CollisionChoice::Skip;
    return std::nullopt;
}

// Two tracks of one export never share a file: later ones are numbered.
void makeNamesDistinct(std::vector<BatchTrack>& tracks, const std::string& extension) {
    std::set<std::string> taken;
    for (BatchTrack& track : tracks) {
        const std::string stem = track.fileName;
        std::string name = stem + "." + extension;
        // Three tracks called Song become "Song.mp3", "Song (2).mp3" and "Song (3).mp3". Each
        // candidate is looked up again, so a number already taken by another track's own title is
        // passed over.
        for (int n = 2; taken.count(name); ++n) name = stem + " (" + std::to_string(n) + ")." + extension;
        taken.insert(name);
        track.fileName = name;
    }
}

}  // namespace

void ViewController::handleExportAll(const Json& body, Reply done) {
    // exportRequestActive_ covers the time before exportControl_ exists, such as while the folder
    // dialog is open, so a second request cannot slip in between.
    if (isBusy_ || exportControl_ || exportRequestActive_) return done(RequestError{_(kBusy)});

    if (auto token = stringMember(body, "token")) {
        auto choice = collisionChoice(stringMember(body, "collision").value_or(""));
        if (!pendingBatch_ || pendingBatch_->token != *token ||
            env_.loop->monotonic() - pendingBatch_->prepared > kChoiceLifetimeSeconds)
            return done(RequestError{_(kExpired)});
        // Taken out before the choice is looked at, so a token works once: an unknown choice
        // cancels the export, and repeating the token then gets the expired message.
        PendingBatch batch = std::move(*pendingBatch_);
        pendingBatch_.reset();
        if (!choice) return done(RequestError{_(kCancelled), kCancelledCode});
        exportRequestActive_ = true;
        return startBatch(std::move(batch), *choice, std::move(done));
    }

    // A request without a token replaces a question still open; the earlier token no longer
    // matches anything.
    pendingBatch_.reset();
    exportRequestActive_ = true;
    auto batch = prepareBatch(body, done);
    if (batch) askForExportFolder(std::move(*batch), std::move(done));
}

// Checks the request and turns it into a batch without a folder. An empty result means the refusal
// has already gone through abandonExportRequest with the reply, so callers just return and must
// not call done themselves.
std::optional<ViewController::PendingBatch> ViewController::prepareBatch(const Json& body, const Reply& done) {
    auto refuse = [this, &done](std::string message) -> std::optional<PendingBatch> {
        abandonExportRequest(std::move(message), done);
        return std::nullopt;
    };
    const std::string key = stringMember(body, "format").value_or("mp3");
    const std::int64_t kbps = integerMember(body, "bitrate").value_or(128);
    auto format = exportFormatFor(key, kbps);
    // The bitrate has to be one of these four whatever the format; a request that names neither
    // gets mp3 at 128.
    if (!format || (kbps != 128 && kbps != 192 && kbps != 256 && kbps != 320)) return refuse(_(kUnsupportedFormat));
    if (!library_) return refuse(_(kLibraryUnavailable));
    try {
        format->validateBitrate();
    } catch (const std::exception& error) {
        return refuse(error.what());
    }

    PendingBatch batch;
    batch.id = stringMember(body, "id").value_or("");
    batch.format = *format;
    Json document;
    try {
        document = library_->readMetadata(batch.id);
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    std::string pattern = stringMember(body, "pattern").value_or("");
    if (pattern.find_first_not_of(" \t") == std::string::npos) pattern = kDefaultFileNamePattern;
    std::vector<Json> tracks;
    // Entries without a numeric start and end are dropped here, before counting. Of five tracks
    // with one lacking its end, four remain, and the file names number them 1 to 4 of 4.
    if (auto it = body.find("tracks"); it != body.end() && it->is_array())
        for (const Json& track : *it)
            if (track.is_object() && numberMember(track, "start") && numberMember(track, "end"))
                tracks.push_back(track);
    if (tracks.empty()) return refuse(_(kNoTracks));
    const int count = static_cast<int>(tracks.size());
    for (int i = 0; i < count; ++i) {
        const Json tags = effectiveTags(document, &tracks[static_cast<std::size_t>(i)]);
        batch.tracks.push_back({tracks[static_cast<std::size_t>(i)], batchFileName(pattern, i + 1, count, tags)});
    }
    // Has to wait until every name is built, since a pattern may give several tracks the same one.
    // It also appends the extension, which the names lack until here.
    makeNamesDistinct(batch.tracks, format->fileExtension());
    return batch;
}

// The same export without dialog or question: the caller gives the folder, name collisions are
// settled as KeepBoth, and no desktop notification follows.
void ViewController::exportAllInto(const Json& body, const std::filesystem::path& folder, Reply done) {
    if (isBusy_ || exportControl_ || exportRequestActive_) return done(RequestError{_(kBusy)});
    exportRequestActive_ = true;
    auto batch = prepareBatch(body, done);
    if (!batch) return;
    batch->folder = folder;
    batch->notices = false;
    startBatch(std::move(*batch), CollisionChoice::KeepBoth, std::move(done));
}

void ViewController::askForExportFolder(PendingBatch batch, Reply done) {
    if (!env_.folderDialog) return abandonExportRequest(_(kCancelled), done, kCancelledCode);
    // The chooser opens where the last export of every track went, while
    // that folder is there; else in the Music folder.
    std::optional<std::filesystem::path> start;
    if (const auto last = env_.defaults->string(kExportAllFolderKey); last && !last->empty()) {
        // With an error code, is_directory returns false for an unreachable folder instead of
        // throwing.
        std::error_code ignored;
        if (std::filesystem::is_directory(*last, ignored)) start = *last;
    }
    env_.folderDialog->runFolderDialog(
        _("Export all tracks"), start,
        whileAlive()([this, batch = std::move(batch),
                      done = std::move(done)](std::optional<std::filesystem::path> chosen) mutable {
            if (!chosen || chosen->empty()) return abandonExportRequest(_(kCancelled), done, kCancelledCode);
            // Remembered as soon as it is chosen, even if the user then cancels at the collision
            // question.
            env_.defaults->setString(kExportAllFolderKey, chosen->string());
            batch.folder = *chosen;
            Json existing = Json::array();
            Json files = Json::array();
            for (const BatchTrack& track : batch.tracks) {
                files.push_back(track.fileName);
                if (entryExists(batch.folder / track.fileName)) existing.push_back(track.fileName);
            }
            // None of the names exists at this moment; should one appear before the writing,
            // KeepBoth applies to it and not Replace.
            if (existing.empty()) return startBatch(std::move(batch), CollisionChoice::KeepBoth, std::move(done));
            // Asked once for all of them; nothing is written meanwhile.
            batch.token = newUUID();
            batch.prepared = env_.loop->monotonic();
            Json question{{"state", "collisions"},
                          {"token", batch.token},
                          {"folder", batch.folder.string()},
                          {"existing", std::move(existing)},
                          {"files", std::move(files)}};
            // Comes after the question is built, which still reads the token and folder from
            // batch. With the batch parked and the flag lowered, the second request can pass the
            // busy check in handleExportAll.
            pendingBatch_ = std::move(batch);
            exportRequestActive_ = false;
            done(std::move(question));
            // This path ends without an export, so endExport() will not run for it; the quit
            // completion is run here instead, after the reply and only if nothing else is in
            // progress.
            if (!isBusy_ && !exportControl_) runQuitCompletion();
        }));
}

void ViewController::startBatch(PendingBatch pending, CollisionChoice collisions, Reply done) {
    MainLoop* loop = env_.loop;
    // The clock captures the loop and not the controller, because the control is shared with the
    // batch on a background thread.
    auto control = std::make_shared<ExportCancellation>([loop] { return loop->monotonic(); });
    // Only the tracks are moved out of pending; its id and notices are still read for the lambda
    // below.
    auto batch = std::make_shared<BatchExport>(library_, pending.id, pending.format, pending.folder,
                                               std::move(pending.tracks), collisions, control, env_.log);
    const unsigned jobs = batchJobs(batch->progress()["tracks"].size());
    // Set before publishState(), so the state it publishes already counts this export as running.
    exportControl_ = control;
    batch_ = batch;
    publishState();

    // The batch waits for its own pool of encoders; one worker holds it.
    runInBackground([this, main = whileAlive(), batch, jobs, id = pending.id, notices = pending.notices,
                     done = std::move(done)]() mutable {
        // Blocks this background thread until the tracks are done. Controller members are left
        // alone here and touched only in the function posted to the main thread.
        batch->run(jobs);
        main.post([this, batch, id, notices, done = std::move(done)] {
            // The summary is taken before the controller lets go of the batch. All export state is
            // cleared before done runs, so a caller that reacts to the reply with another export
            // is not refused as busy.
            const Json summary = batch->summary();
            batch_.reset();
            endExport();
            exportRequestActive_ = false;
            done(summary);
            if (notices) noticeExportAll(id, summary);
        });
    });
}

}  // namespace karvona
