#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_helpers.h"
#include "audio/audio_export_format.h"
#include "export/export_pipeline.h"
#include "export/mp3_encoder.h"

namespace karvona {

class Log;
class RecordingLibrary;

// The file-name pattern of an export of all tracks, and its placeholders.
inline constexpr const char* kDefaultFileNamePattern =
    "<track number> <artist> - <title>";  // not translated: placeholders the app reads

// A file name (without extension) for track `number` of `count` from the
// pattern: "<track number>" (the track's own number tag, else its place,
// two digits at least), "<title>", "<artist>", "<album>", "<album artist>",
// "<year>" and "<genre>" from its tags. Characters that some file systems
// refuse are replaced, separators left over by empty tags are dropped, the
// name is cut to a length every file system takes, and an empty result
// becomes "Track <number>".
std::string batchFileName(const std::string& pattern, int number, int count, const Json& tags);

// Text made safe as (part of) a file name: "/", "\\", ":", "*", "?", "\"",
// "<", ">", "|" and control characters become "_", leading dots and
// trailing dots and spaces are dropped.
std::string safeFileNameText(const std::string& text);

// What to do with a file of the same name that is already there.
enum class CollisionChoice { Replace, KeepBoth, Skip };

// One track of the batch: the track object handed to the export pipeline
// and the name its file is to have in the folder.
struct BatchTrack {
    Json track;
    std::string fileName;
};

// How many tracks are exported at once: one per core, at most 8, never more
// than there are tracks.
unsigned batchJobs(std::size_t tracks);

// Whether a name is one a batch gives a file while it is being written:
// ".karvona-<UUID>.<extension>.part", or the hidden sibling that a copy to
// such a name makes.
bool isBatchPartName(std::string_view name);

// Removes the hidden files of folder whose writers are gone, by the records
// in `records` (see WriterRecord), at once; those of a living writer, also
// of another instance, stay. Returns how many went.
int removeAbandonedBatchParts(const std::filesystem::path& folder, const std::filesystem::path& records);

// Exports every track of a recording into one folder, several at a time.
// Each file is written under a hidden name in the folder and takes its own
// name only when it is complete, so that a cancel, a failure or a crash never
// leaves part of a file behind and files already there are only replaced
// when the user said so; such hidden files that a killed export left behind
// go when the next one into the folder starts, or at the next launch. A cancel lets no further
// track start and stops the running ones at their next check; finished files
// stay. MP3 tracks are encoded in pieces that keep every job busy to the end
// and are joined into the file one run would write; other formats go track
// by track.
class BatchExport {
public:
    enum class State { Waiting, Exporting, Done, Skipped, Failed, Cancelled };

    BatchExport(std::shared_ptr<const RecordingLibrary> library, std::string id, AudioExportFormat format,
                std::filesystem::path folder, std::vector<BatchTrack> tracks, CollisionChoice collisions,
                std::shared_ptr<ExportCancellation> control, Log* log = nullptr);

    // Exports on `jobs` threads of its own and returns once every track has
    // ended. Call off the main thread, once.
    void run(unsigned jobs);

    // Told on the exporting thread after a track's state or progress
    // changed; set before run().
    std::function<void(std::size_t index, State state, double fraction)> onTrackChange;

    // {"tracks": [{"name", "file", "state", "fraction"}]}; any thread.
    Json progress() const;
    // Once run() returned: {"ok", "folder", "exported", "skipped", "failed",
    // "cancelled", "tracks": [{"name", "file", "state", "error"?}]}.
    Json summary() const;

private:
    struct Entry {
        BatchTrack item;
        double seconds = 0;
        State state = State::Waiting;
        double fraction = 0;
        std::string file;  // the final name
        std::string error;
        // Of a track encoded in pieces: where they start in its range, and
        // while it is exported, the pieces and how far each has come.
        FrameRange range;
        std::vector<std::int64_t> pieceStarts;
        std::shared_ptr<MP3Pieces> pieces;
        std::vector<double> pieceFractions;
        std::size_t piecesLeft = 0;
        bool started = false;
    };
    // One piece of work for the pool: a whole track, or one piece of one.
    struct Task {
        std::size_t index;
        std::optional<std::size_t> piece;
    };

    void planPieces(unsigned jobs);
    std::optional<State> refusal(std::size_t index) const;
    void exportOne(std::size_t index);
    void exportPiece(std::size_t index, std::size_t piece);
    void joinPieces(std::size_t index, const std::shared_ptr<MP3Pieces>& pieces);
    // Ends a track in pieces that is still exporting; false when it had ended.
    bool endPieces(std::size_t index, State state, std::string error = {});
    State stateOf(std::size_t index) const;
    void setState(std::size_t index, State state, std::string error = {});
    void reportProgress(std::size_t index, double fraction);
    std::filesystem::path hiddenPath(const std::string& writer) const;
    // Gives the finished hidden file its name; false when it was skipped.
    bool place(const std::filesystem::path& hidden, std::size_t index);
    // Writes a track's file under a hidden name, gives it its name and ends
    // the track with its outcome: done, skipped, cancelled or failed.
    void writeAndPlace(std::size_t index, const std::function<void(const std::filesystem::path&)>& write,
                       const std::function<void(State, std::string)>& end);

    std::shared_ptr<const RecordingLibrary> library_;
    std::string id_;
    AudioExportFormat format_;
    std::filesystem::path folder_;
    CollisionChoice collisions_;
    std::shared_ptr<ExportCancellation> control_;
    Log* log_;
    double totalSeconds_ = 0;

    std::optional<MP3PieceGrid> grid_;
    double sampleRate_ = 0;

    // Guards entries_ (state, fraction, file, error and the pieces' members).
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::vector<Task> tasks_;
    std::atomic<std::size_t> next_{0};
};

const char* batchStateName(BatchExport::State state);

}  // namespace karvona
