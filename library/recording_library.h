#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/pcm_file_writer.h"
#include "common/json_helpers.h"
#include "library/library_index.h"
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

    // Creates the library folder with its missing parents; throws PlatformError.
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

    // Metadata documents.
    Json readMetadata(const std::string& id) const;
    // The document with its envelope cut to at most `columns` levels for
    // drawing, and "envelopeLength" added: the number of stored levels.
    Json readMetadataForDrawing(const std::string& id, std::size_t columns) const;
    void writeMetadata(const Json& document) const;
    Json makeMetadata(const std::string& id, const std::string& title, const AudioStats& stats,
                      double created) const;
    Json updateMetadata(const std::string& id, const Json& changes) const;

    // Deleting and the sample recording.
    void deleteRecording(const std::string& id) const;
    Json addSampleRecording() const;

    // Storage and clearing.
    static Json storageSummary(const std::vector<StoredFile>& files);
    Json prepareLibraryClear();
    void cancelLibraryClear(const std::string& token);
    Json clearLibrary(const std::string& token);

    // Track export: writes the track's time range ("start", "end" in seconds;
    // the whole recording without a track) of the working audio to
    // destination in format. A preview skips the bitrate check and refuses
    // MP3. Call off the main thread; the callables may be empty. Throws
    // RecorderError with the user's message, or passes file errors through.
    // The MP3 run writes its "MP3Export" line to log when given.
    void exportTrack(const std::string& id, const Json* track, const AudioExportFormat& format,
                     bool preview, const std::filesystem::path& destination,
                     const std::function<bool()>& isCancelled,
                     const std::function<void(double)>& reportProgress, Log* log) const;

private:
    struct PendingClear {
        std::string token;
        std::vector<StoredFile> files;
        double prepared = 0;
    };

    LibraryEnvironment env_;
    std::optional<PendingClear> pendingClear_;
    std::shared_ptr<LibraryIndex> index_;
};

}  // namespace karvona
