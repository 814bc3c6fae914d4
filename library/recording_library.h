#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/pcm_file_writer.h"
#include "common/file_lock.h"
#include "common/json_helpers.h"
#include "library/library_index.h"
#include "library/artwork.h"
#include "library/trash.h"

namespace karvona {

class Log;

// Moves one file or folder; tests make chosen moves fail.
class FileMover {
public:
    virtual ~FileMover() = default;
    // Throws PlatformError.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// rename(2): fails across file systems rather than copying.
class RenameFileMover : public FileMover {
public:
    void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
};

struct LibraryEnvironment {
    std::filesystem::path root;
    std::shared_ptr<Trash> trash;
    std::shared_ptr<FileMover> mover;
    // Seconds since 1970.
    std::function<double()> now;
    // Where the list's summaries are kept between runs; none when empty.
    std::filesystem::path listCacheFile = {};
    // Receives notes on documents left out of the list; may be null.
    Log* log = nullptr;
    // Where working audio is written while recording; empty for the hidden
    // ".staging" folder beside the library folder.
    std::filesystem::path staging = {};
};

// What runs that ended abnormally left behind, as read at launch.
struct AbandonedWork {
    struct Recording {
        std::string id;
        // The working audio still to move into the library; empty when the
        // audio is there already and only its document was left unfinished.
        std::filesystem::path workingAudio;
        // The saved document to write for it.
        Json document;
    };
    std::vector<Recording> recordings;
    // Start documents in the "recording" state whose audio never arrived.
    std::vector<std::string> emptyStarts;
    // Working files that hold no audio at all.
    std::vector<std::filesystem::path> emptyWorkingFiles;
    // Working files that could not be read, each with the reason.
    std::vector<std::string> unreadable;
};

struct RecoveryOutcome {
    int recovered = 0;
    std::vector<std::string> problems;
    // The recovered recordings' ids, in the order they were recovered.
    std::vector<std::string> recoveredIds;
};

// The on-disk library of recordings: one folder, a working audio file and a
// JSON document per recording, named by the recording identifier.
class RecordingLibrary {
public:
    using Clock = std::chrono::system_clock;

    struct StoredFile {
        std::string name;
        std::uint64_t bytes = 0;
        Clock::time_point modified;
        std::uint64_t inode = 0;

        bool operator==(const StoredFile&) const = default;
    };

    // Used for a file whose modification time is unknown.
    static const Clock::time_point farPast;

    // <XDG data home>/Karvona/Recordings, the home Trash, rename moves and the
    // system clock.
    static LibraryEnvironment defaultEnvironment();

    // Creates the library folder with its missing parents, and the staging
    // folder (0700) where it can; throws PlatformError.
    RecordingLibrary();
    explicit RecordingLibrary(LibraryEnvironment environment);

    const std::filesystem::path& root() const { return env_.root; }

    // Layout and listing. Invalid identifiers fail with "Invalid recording.".
    std::filesystem::path captureAudioURL(const std::string& id) const;
    std::filesystem::path audioURL(const std::string& id) const;
    std::filesystem::path metadataURL(const std::string& id) const;
    std::vector<StoredFile> storedFiles() const;
    // The documents of complete, readable recordings without their
    // envelopes, newest first. A document is read only when it changed since
    // the last listing; any thread may list.
    Json listRecordings() const;
    // The same as compact JSON text, as the "list" request replies.
    std::string listingJSON() const;
    LibraryIndex::Counters listingCounters() const { return index_->counters(); }

    // Metadata documents. A document is read as having the id its file is
    // named by, whatever its "id" member says.
    Json readMetadata(const std::string& id) const;
    // The document with its envelope cut to at most `columns` levels for
    // drawing, and "envelopeLength" added: the number of stored levels.
    Json readMetadataForDrawing(const std::string& id, std::size_t columns) const;
    // Any thread; one document's writes and updates happen one at a time.
    void writeMetadata(const Json& document) const;
    // `sourceName` is the program the audio came from, named in the note of a
    // silent recording; empty when it is not known.
    Json makeMetadata(const std::string& id, const std::string& title, const AudioStats& stats, double created,
                      const std::string& sourceName = {}) const;
    Json updateMetadata(const std::string& id, const Json& changes) const;

    // Deleting and the sample recording.
    void deleteRecording(const std::string& id) const;
    Json addSampleRecording() const;

    // Storage and clearing.
    static Json storageSummary(const std::vector<StoredFile>& files);
    Json prepareLibraryClear();
    void cancelLibraryClear(const std::string& token);
    Json clearLibrary(const std::string& token);

    // Artwork: the pictures of a recording's tracks, kept in the folder
    // <id>.art beside its document and named by artworkFileName. Documents
    // refer to them by name ("trackArt", "mediaMarks").
    std::filesystem::path artworkFolder(const std::string& id) const;
    // Stores the picture (once per content) and returns its name. Throws
    // PlatformError when the folder or file cannot be written.
    std::string storeArtwork(const std::string& id, const EmbeddedPicture& picture) const;
    // The stored picture of that name, or none (also for a malformed name).
    std::optional<EmbeddedPicture> readArtwork(const std::string& id, const std::string& name) const;
    // Gives the track with this anchor the picture in `bytes` (PNG or JPEG),
    // or takes its picture away when there are none, and returns the updated
    // document. Throws RecorderError "Choose a PNG or JPEG picture of at most
    // 10 MB." for other bytes, "Invalid track." for a bad anchor.
    Json setTrackArtwork(const std::string& id, double anchor, const std::optional<std::string>& bytes) const;
    // What an export of the track embeds: its effective tags and picture.
    AudioFileMetadata exportMetadata(const Json& document, const Json* track) const;
    std::optional<EmbeddedPicture> trackPicture(const Json& document, const Json* track) const;

    // Called on the listing's thread, once per version of a document, with a
    // sentence naming a document that the list left out because it cannot be
    // read.
    std::function<void(const std::string& message)> onUnreadableDocument;

    // Working audio and recovery after a run that ended abnormally.
    //
    // The folder working audio is written to while recording: on the
    // library's file system, so that finishing is a rename and neither a RAM
    // disk nor a reboot takes it. The temporary directory when it could not
    // be created.
    const std::filesystem::path& stagingFolder() const { return staging_; }
    // Marks this run as alive to other instances for as long as the library
    // lives, and tells whether it may recover: true when no other instance
    // runs (or recovers) on this library, so every working file it finds was
    // left by a run that ended. Call once, at launch.
    bool claimStagingFolder();
    // Ends the claim to recover; the run stays marked as alive.
    void endRecoveryClaim();
    // The working files to recover: "karvona-<id>.caf" in the staging folder,
    // and in the temporary directory, where earlier versions wrote them.
    // Cheap; call on the main thread before a recording can start.
    std::vector<std::filesystem::path> leftWorkingFiles() const;
    // Reads what recovery needs: the audio of the working files and of
    // recordings whose documents were left in the "recording" state. Only
    // reads, so it may run off the main thread; it may take a while for
    // long recordings.
    AbandonedWork inspectAbandonedWork(const std::vector<std::filesystem::path>& workingFiles) const;
    // Main thread: writes the saved documents, moves the working audio into
    // the library and empty start documents and working files to the Trash.
    // Leaves busyId (a recording being made) alone and re-checks each
    // document, which may have changed since it was read.
    RecoveryOutcome recoverAbandonedWork(const AbandonedWork& work, const std::string& busyId);
    // The sentence the user is shown; empty when there is nothing to say.
    static std::string recoveryMessage(const RecoveryOutcome& outcome);
    // The saved document of a recording whose audio lies at `audio`: frames,
    // rate and peak read from the file, title and created time taken from its
    // start document where that has them, and a note saying it was recovered.
    Json recoveredMetadata(const std::string& id, const std::filesystem::path& audio, const Json* startDocument) const;
    // Removes this user's temporary files of runs that ended more than a day
    // ago without cleaning up: export and preview files in the temporary
    // directory and hidden siblings of documents in the library folder; and
    // at once the hidden files of exports whose writers are gone, wherever
    // they were written. Working audio is never among them.
    void removeStaleTemporaryFiles() const;
    // Where the files written under a hidden name keep their writers'
    // records (see WriterRecord): in the staging folder, so that every
    // instance on this library sees them.
    std::filesystem::path writerRecords() const;

private:
    struct PendingClear {
        std::string token;
        std::vector<StoredFile> files;
        double prepared = 0;
    };

    // Read-change-write of one document happens under its lock, so that
    // writers on several threads (page requests on the workers, the session
    // on the main loop) never lose each other's changes. Striped by id.
    std::unique_lock<std::recursive_mutex> lockDocument(const std::string& id) const;
    mutable std::array<std::recursive_mutex, 32> documentLocks_;

    LibraryEnvironment env_;
    std::optional<PendingClear> pendingClear_;
    std::filesystem::path staging_;
    FileLock aliveLock_;
    FileLock recoveryLock_;
    std::shared_ptr<LibraryIndex> index_;
};

}  // namespace karvona
