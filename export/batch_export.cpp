/*
 * Exports tracks of one library item into a folder, several at once, giving each file its final
 * name only when it is complete. run() clears leftovers, lets planPieces() fill the task list,
 * then starts threads that take tasks by a shared counter. exportOne() handles a whole track; an
 * MP3 track may instead be cut into pieces for exportPiece(), and the last piece to finish joins
 * them. Both ways meet in writeAndPlace(), which writes under a hidden name and hands over to
 * place(). States, fractions and errors are shared under lock_; the task list is complete before
 * the threads start.
 */
#include "export/batch_export.h"
#include "common/text.h"

#include "export/export_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <queue>
#include <thread>

#include "audio/audio_file.h"
#include "common/fault_points.h"
#include "common/file_moves.h"
#include "common/log.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "common/writer_records.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

constexpr unsigned kMostJobs = 8;
// A plan never cuts into more pieces than this per job.
constexpr std::int64_t kMostPiecesPerJob = 8;
// Pieces are at least this many pre-rolls long, so that little audio is
// encoded twice.
constexpr std::int64_t kShortestPieceInPreRolls = 4;
// More pieces only for a plan that ends this much sooner: each piece sets up
// an encoder and a file of its own.
constexpr double kWorthwhileGain = 0.98;
// hiddenPath() builds names from these two and isPartName() recognises them, so a change of form
// has to reach both.
constexpr std::string_view kPartPrefix = ".karvona-";
constexpr std::string_view kPartSuffix = ".part";
// Bytes of a file name before its extension; NAME_MAX is 255, and a counter
// like " (12)" may still be added.
constexpr std::size_t kNameBytes = 200;

// Does not follow links, so a symbolic link counts as an entry even when its target is gone.
bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first `bytes` bytes of UTF-8 text, never cutting a character.
std::string cutUTF8(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte to go; while it continues a character, the cut moves back.
    // Cutting "aé" (61 C3 A9) to 2 bytes finds A9 at the cut, steps back to C3 and leaves "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string trimmed(const std::string& text, const char* characters) {
    const auto first = text.find_first_not_of(characters);
    // Text made only of these characters, or empty, gives an empty string.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// "name.ext", then "name (2).ext", "name (3).ext", ...
std::string numberedName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    // The number goes before the last dot: "a.b.mp3" becomes "a.b (2).mp3". A name without a dot
    // gets it at the end.
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    return stem + " (" + std::to_string(attempt) + ")" + extension;
}

// The tag's own number wins when what stands before any slash is all digits; otherwise `number` is
// used. Zeros pad it to the width of `count`, but at least two digits: "3/12" gives "03", or "003"
// when there are 120 tracks.
std::string trackNumberText(const Json& tags, int number, int count) {
    std::string own = stringMember(tags, "trackNumber").value_or("");
    own = own.substr(0, own.find('/'));
    const bool digits =
        !own.empty() && std::all_of(own.begin(), own.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::string value = digits ? own : std::to_string(number);
    const std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
    return std::string(value.size() < width ? width - value.size() : 0, '0') + value;
}

// ".karvona-<UUID>.<extension>.part"
bool isPartName(std::string_view name) {
    constexpr std::size_t kUUID = 36;
    // The 2 covers the dot and an extension of at least one character, so the reads at fixed
    // offsets below stay inside the name.
    if (name.size() < kPartPrefix.size() + kUUID + 2 + kPartSuffix.size() || !name.starts_with(kPartPrefix) ||
        !name.ends_with(kPartSuffix))
        return false;
    name.remove_prefix(kPartPrefix.size());
    name.remove_suffix(kPartSuffix.size());
    if (!isValidUUID(name.substr(0, kUUID)) || name[kUUID] != '.') return false;
    const std::string_view extension = name.substr(kUUID + 1);
    return std::all_of(extension.begin(), extension.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Where pieces of at most about `longest` frames start in a range of
// `frames`, of lengths as equal as the grain allows.
std::vector<std::int64_t> pieceStarts(std::int64_t frames, std::int64_t longest, const MP3PieceGrid& grid) {
    const std::int64_t shortest = kShortestPieceInPreRolls * grid.preRoll;
    // Rounds the count up so that pieces stay near `longest`, but never below the shortest useful
    // length, and gives at least one. For 1000 frames, a longest of 300 and a pre-roll of 50, that
    // is 4, within the limit of 1000 / 200 = 5.
    const std::int64_t count =
        std::clamp<std::int64_t>((frames + longest - 1) / longest, 1, std::max<std::int64_t>(1, frames / shortest));
    std::vector<std::int64_t> starts{0};
    for (std::int64_t k = 1; k < count; ++k) {
        // Moves each even cut to the nearest multiple of the grain. With a grain of 100, the four
        // pieces of the example above start at 0, 300, 500 and 800.
        const std::int64_t at = (frames * k / count + grid.grain / 2) / grid.grain * grid.grain;
        // Rounding can make cuts meet or reach the end. Such a cut is dropped, so starts rise
        // strictly, no piece is empty, and there may be fewer than `count`.
        if (at > starts.back() && at < frames) starts.push_back(at);
    }
    return starts;
}

// The frames one piece costs to encode, its pre- and post-roll included.
std::int64_t pieceCost(const std::vector<std::int64_t>& starts, std::size_t k, std::int64_t frames,
                       const MP3PieceGrid& grid) {
    const bool last = k + 1 == starts.size();
    // The pre-roll is limited to the audio before the piece, so the first has none, and the last
    // has no post-roll. With starts 0, 300, 500, 800 and a pre-roll of 50, the second piece costs
    // 200 + 50 plus two MP3 frames.
    return (last ? frames : starts[k + 1]) - starts[k] + std::min(grid.preRoll, starts[k]) +
           (last ? 0 : 2 * kMP3FrameSamples);
}

// When `jobs` workers that take the tasks in order are done with them all.
std::int64_t finishTime(const std::vector<std::int64_t>& costs, unsigned jobs) {
    // The smallest entry is the time at which the next worker is free. Costs 5, 3, 4 on two jobs:
    // the first two end at 5 and 3, the third starts at 3 and ends at 7. `jobs` must be at least
    // 1, as top() needs an entry.
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> free;
    for (unsigned j = 0; j < jobs; ++j) free.push(0);
    std::int64_t end = 0;
    for (const std::int64_t cost : costs) {
        const std::int64_t done = free.top() + cost;
        free.pop();
        free.push(done);
        end = std::max(end, done);
    }
    return end;
}

}  // namespace

// The UUID of a hidden file's writer, or nothing for another name.
std::optional<std::string_view> batchPartWriter(std::string_view name) {
    constexpr std::size_t kUUID = 36;
    // The view returned points into `name` and is good only as long as that text is.
    if (isPartName(name)) return name.substr(kPartPrefix.size(), kUUID);
    // A copy to the hidden name goes through "." + name + "." + UUID + ".tmp".
    constexpr std::size_t kSiblingTail = 1 + kUUID + 4;
    // Taking off the leading dot and the 41-character tail leaves the hidden name that the copy
    // was meant for, and that name is checked in turn.
    if (isSiblingTemporaryName(name) && isPartName(name.substr(1, name.size() - 1 - kSiblingTail)))
        return name.substr(1 + kPartPrefix.size(), kUUID);
    return std::nullopt;
}

bool isBatchPartName(std::string_view name) { return batchPartWriter(name).has_value(); }

int removeAbandonedBatchParts(const std::filesystem::path& folder, const std::filesystem::path& records) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    const int dirFd = ::dirfd(dir);
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const auto writer = batchPartWriter(entry->d_name);
        // A file whose record is still locked is being written by a running export, perhaps in
        // another process, and stays.
        if (!writer || writerIsAlive(records, *writer)) continue;
        struct stat st {};
        // Looks at the entry itself and not at a link's target: only regular files of this user
        // go, so a link or folder with a fitting name stays.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

// The result can be empty, as for "..", and batchFileName() then falls back to a numbered name.
std::string safeFileNameText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes of 0x80 and up do not compare as less than 0x20 where char
        // is signed.
        const auto u = static_cast<unsigned char>(c);
        const bool unsafe = u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                            c == '"' || c == '<' || c == '>' || c == '|';
        out += unsafe ? '_' : c;
    }
    // A leading dot hides a file; trailing dots and spaces trouble some
    // file systems.
    out.erase(0, std::min(out.find_first_not_of('.'), out.size()));
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string batchFileName(const std::string& pattern, int number, int count, const Json& tags) {
    static const std::pair<const char*, const char*> kFields[] = {
        // not translated: the placeholders are names the app reads, the same in every language
        {"<title>", "title"}, {"<artist>", "artist"},
        {"<album>", "album"}, {"<album artist>", "albumArtist"},  // not translated: a placeholder
        {"<year>", "year"},   {"<genre>", "genre"},
    };
    // For track 3 of 12 with the title "A/B" and no number tag, "<track number> <title>" becomes
    // "03 A/B" here and "03 A_B" once made safe.
    std::string name;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern[at] == '<') {
            const auto close = pattern.find('>', at);
            const std::string field = close == std::string::npos ? "" : pattern.substr(at, close - at + 1);
            // Stays none for an unknown placeholder or an unclosed "<", which is then copied like
            // any character. A known placeholder whose tag is missing gets an empty value and so
            // vanishes.
            std::optional<std::string> value;
            if (field == "<track number>") value = trackNumberText(tags, number, count);
            for (const auto& [placeholder, key] : kFields)
                if (field == placeholder) value = stringMember(tags, key).value_or("");
            if (value) {
                name += *value;
                at = close + 1;
                continue;
            }
        }
        name += pattern[at++];
    }
    // Done after the values are in, since a tag can hold a slash or another character that a file
    // name must not have.
    name = safeFileNameText(name);
    // Runs of white space become one space; separators an empty tag left at
    // either end go.
    std::string folded;
    for (char c : name) {
        const bool space = c == ' ' || c == '\t';
        if (space && (folded.empty() || folded.back() == ' ')) continue;
        folded += space ? ' ' : c;
    }
    // With no artist, "<artist> - <title>" gives " - Song", folded to "- Song" and trimmed to
    // "Song".
    folded = trimmed(folded, " -_.,;");
    // The cut can leave a space at the end, hence the second trim.
    folded = trimmed(cutUTF8(folded, kNameBytes), " ");
    // TRANSLATORS: the file name of a track with no title; %s is its number.
    return folded.empty() ? formatText(_("Track %s"), trackNumberText(Json::object(), number, count)) : folded;
}

unsigned batchJobs(std::size_t tracks) {
    // hardware_concurrency() may return 0 when the number is not known.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The least of the three, but never 0: 16 cores and 3 tracks give 3 jobs, and no tracks give
    // 1.
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({cores, kMostJobs, tracks})));
}

const char* batchStateName(BatchExport::State state) {
    // These words go into the JSON of progress() and summary(), so they are not translated.
    switch (state) {
        case BatchExport::State::Waiting: return "waiting";
        case BatchExport::State::Exporting: return "exporting";
        case BatchExport::State::Done: return "done";
        case BatchExport::State::Skipped: return "skipped";
        case BatchExport::State::Failed: return "failed";
        case BatchExport::State::Cancelled: return "cancelled";
    }
    return "waiting";
}

BatchExport::BatchExport(std::shared_ptr<const RecordingLibrary> library, std::string id, AudioExportFormat format,
                         std::filesystem::path folder, std::vector<BatchTrack> tracks, CollisionChoice collisions,
                         std::shared_ptr<ExportCancellation> control, Log* log)
    : library_(std::move(library)),
      id_(std::move(id)),
      format_(format),
      folder_(std::move(folder)),
      collisions_(collisions),
      control_(std::move(control)),
      log_(log) {
    for (auto& item : tracks) {
        Entry entry;
        const double start = numberMember(item.track, "start").value_or(0);
        // The length is the track's weight in the overall progress. A missing end counts as the
        // start, and the floor of a millisecond keeps the total above zero for the division in
        // reportProgress().
        entry.seconds = std::max(0.001, numberMember(item.track, "end").value_or(start) - start);
        // Copied before the item is moved away. place() may later change `file` to a numbered
        // name, while item.fileName keeps the one asked for.
        entry.file = item.fileName;
        entry.item = std::move(item);
        totalSeconds_ += entry.seconds;
        entries_.push_back(std::move(entry));
    }
}

void BatchExport::run(unsigned jobs) {
    removeAbandonedBatchParts(folder_, library_->writerRecords());
    // Has to finish before the threads start, as they read the task list and the piece starts
    // without taking lock_.
    planPieces(jobs);
    std::vector<std::thread> workers;
    // No more threads than tasks, but at least one; with no tasks it finds nothing to do and ends.
    const unsigned count = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(tasks_.size())));
    for (unsigned w = 0; w < count; ++w)
        workers.emplace_back([this] {
            // Tasks are started in list order by whichever thread is free, which is what
            // finishTime() assumes when it compares plans.
            for (std::size_t at = next_++; at < tasks_.size(); at = next_++) {
                const Task& task = tasks_[at];
                // Tests whether there is a piece number, not its value, so piece 0 counts as a
                // piece.
                if (task.piece)
                    exportPiece(task.index, *task.piece);
                else
                    exportOne(task.index);
            }
        });
    for (auto& worker : workers) worker.join();
    {
        std::lock_guard guard(lock_);
        for (Entry& entry : entries_) entry.pieces.reset();
    }
    // reportProgress() stops at 0.99, so the full value is sent here, after the last thread has
    // ended, and not for a cancelled run.
    if (!control_->isCancelled()) control_->reportProgress(1.0);
}

void BatchExport::planPieces(unsigned jobs) {
    tasks_.clear();
    // One list of start positions per track; a list holding just 0 means that the track stays
    // whole.
    std::vector<std::vector<std::int64_t>> plan(entries_.size(), std::vector<std::int64_t>{0});
    auto schedule = [&] {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (plan[i].size() < 2) {
                tasks_.push_back({i, std::nullopt});
                continue;
            }
            entries_[i].pieceStarts = plan[i];
            for (std::size_t k = 0; k < plan[i].size(); ++k) tasks_.push_back({i, k});
        }
    };
    // A single worker gains nothing from pieces, which would only add encoding of the overlaps.
    if (jobs < 2 || format_.kind() != AudioExportFormat::Kind::MP3) return schedule();
    std::unique_ptr<AudioFileReader> file;
    try {
        // Opened here for its format and length; each piece opens a reader of its own later.
        file = AudioFileReader::open(library_->audioURL(id_));
    } catch (const std::exception&) {
        return schedule();  // each track reports the error
    }
    const AudioFormat format = file->processingFormat();
    sampleRate_ = format.sampleRate;
    grid_ = mp3PieceGrid(format, format_.bitrate() / 1000);
    if (!grid_) return schedule();

    std::int64_t total = 0;
    for (Entry& entry : entries_) {
        try {
            entry.range = trackFrames(&entry.item.track, format.sampleRate, file->length());
        } catch (const std::exception&) {
            entry.range = {};  // fails as a whole track
        }
        total += entry.range.frames;
    }
    auto finish = [&](const std::vector<std::vector<std::int64_t>>& starts) {
        std::vector<std::int64_t> costs;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            for (std::size_t k = 0; k < starts[i].size(); ++k)
                costs.push_back(pieceCost(starts[i], k, entries_[i].range.frames, *grid_));
        return finishTime(costs, jobs);
    };
    // Pieces of about equal length, as many per job as finishes soonest.
    std::int64_t best = finish(plan);
    for (std::int64_t perJob = 1; perJob <= kMostPiecesPerJob; ++perJob) {
        // Leaving out grain and rolls: tracks of 1000 and 200 frames on 2 jobs take 1000 whole.
        // One piece per job makes `longest` 601, which cuts the first into two of 500, and the
        // plan ends at 700.
        const std::int64_t longest = std::max<std::int64_t>(1, total / (jobs * perJob) + 1);
        std::vector<std::vector<std::int64_t>> candidate;
        for (const Entry& entry : entries_)
            candidate.push_back(entry.range.frames > 0 ? pieceStarts(entry.range.frames, longest, *grid_)
                                                       : std::vector<std::int64_t>{0});
        const std::int64_t end = finish(candidate);
        // Measured against the best plan so far, so each finer cut must earn its own gain: after a
        // plan ending at 700, the next has to end before 686.
        if (static_cast<double>(end) < kWorthwhileGain * static_cast<double>(best)) {
            best = end;
            plan = std::move(candidate);
        }
    }
    schedule();
}

std::optional<BatchExport::State> BatchExport::refusal(std::size_t index) const {
    // Asked first, so that cancelling wins over skipping. exportPiece() calls this method with
    // lock_ held.
    if (control_->isCancelled()) return State::Cancelled;
    // Spares the encoding when the name is already taken; place() decides again, since a file can
    // appear in the meantime.
    if (collisions_ == CollisionChoice::Skip && entryExists(folder_ / entries_[index].item.fileName))
        return State::Skipped;
    return std::nullopt;
}

void BatchExport::setState(std::size_t index, State state, std::string error) {
    double fraction = 0;
    {
        std::lock_guard guard(lock_);
        entries_[index].state = state;
        entries_[index].error = std::move(error);
        // A failed or cancelled track keeps the fraction it had reached.
        if (state == State::Done || state == State::Skipped) entries_[index].fraction = 1;
        fraction = entries_[index].fraction;
    }
    // Called after lock_ is released, so the callback can ask for progress() or summary() without
    // a deadlock. It runs on the worker's thread.
    if (onTrackChange) onTrackChange(index, state, fraction);
}

void BatchExport::reportProgress(std::size_t index, double fraction) {
    double overall = 0;
    State state;
    {
        std::lock_guard guard(lock_);
        // A track's fraction only rises, as its pieces report from several threads and an older
        // value may arrive late.
        entries_[index].fraction = std::max(entries_[index].fraction, std::clamp(fraction, 0.0, 1.0));
        fraction = entries_[index].fraction;
        state = entries_[index].state;
        // Tracks weigh by length: one of 60 seconds done and one of 180 half done give 60 + 90 of
        // 240, or 0.625 before the factor below.
        for (const Entry& entry : entries_) overall += entry.fraction * entry.seconds;
    }
    // Up to 0.99 until the last file is in place.
    control_->reportProgress(0.99 * overall / totalSeconds_);
    if (onTrackChange) onTrackChange(index, state, fraction);
}

std::filesystem::path BatchExport::hiddenPath(const std::string& writer) const {
    return folder_ / (std::string(kPartPrefix) + writer + "." + format_.fileExtension() + std::string(kPartSuffix));
}

void BatchExport::exportOne(std::size_t index) {
    if (auto refused = refusal(index)) {
        setState(index, *refused);
        // setState() does not touch the overall progress, so the skipped track is counted as
        // finished here.
        if (*refused == State::Skipped) reportProgress(index, 1);
        return;
    }
    setState(index, State::Exporting);
    writeAndPlace(
        index,
        [&](const std::filesystem::path& hidden) {
            exportTrack(
                *library_, id_, &entries_[index].item.track, format_, false, hidden,
                [this] { return control_->isCancelled(); },
                [this, index](double value) { reportProgress(index, value); }, log_);
        },
        [&](State state, std::string error) { setState(index, state, std::move(error)); });
}

void BatchExport::writeAndPlace(std::size_t index, const std::function<void(const std::filesystem::path&)>& write,
                                const std::function<void(State, std::string)>& end) {
    // One UUID names both the hidden file and its record, so a cleaner that finds the file can
    // look up its writer.
    const std::string writer = newUUID();
    const auto hidden = hiddenPath(writer);
    // Held until the file has its name or is gone, so that another export
    // into this folder knows it is being written.
    WriterRecord record;
    try {
        record.hold(library_->writerRecords(), writer, hidden);
    } catch (const std::exception& error) {
        if (log_)
            log_->write(LogLevel::Default, "BatchExport",
                        "Writing a track without a record of its hidden file: " + std::string(error.what()));
    }
    // Errors from writing and placing are caught here, since an exception that leaves a thread's
    // function ends the process.
    try {
        write(hidden);
        if (const int err = injectedFault(kFaultBeforePlace, hidden.c_str()))
            throwFileError(err, _("Could not save"), hidden.string());
        const bool placed = place(hidden, index);
        end(placed ? State::Done : State::Skipped, {});
        reportProgress(index, 1);
    } catch (const std::exception& error) {
        ::unlink(hidden.c_str());
        // Once the export is cancelled, an error of any kind counts as the cancellation and not as
        // a failure.
        if (control_->isCancelled())
            end(State::Cancelled, {});
        else
            end(State::Failed, error.what());
    }
}

void BatchExport::exportPiece(std::size_t index, std::size_t piece) {
    Entry& entry = entries_[index];
    std::shared_ptr<MP3Pieces> pieces;
    bool starting = false;
    std::optional<State> refused;
    {
        // The first piece to start starts its track, as a whole track would.
        std::lock_guard guard(lock_);
        // Tested and set under the lock, so just one piece refuses or begins the track; the others
        // see the outcome in entry.pieces.
        if (!entry.started) {
            entry.started = starting = true;
            refused = refusal(index);
            if (!refused) {
                entry.state = State::Exporting;
                entry.pieces =
                    std::make_shared<MP3Pieces>(*grid_, format_.bitrate() / 1000, sampleRate_, entry.range.first,
                                                entry.range.frames, entry.pieceStarts, log_);
                entry.pieces->writerRecords = library_->writerRecords();
                entry.pieceFractions.assign(entry.pieceStarts.size(), 0);
                entry.piecesLeft = entry.pieceStarts.size();
            }
        }
        // This copy keeps the pieces alive after the lock is released, even if endPieces() resets
        // the entry's own. It is null when the track was refused or has already ended, and then
        // nothing is left to do.
        pieces = entry.pieces;
    }
    if (refused) {
        setState(index, *refused);
        if (*refused == State::Skipped) reportProgress(index, 1);
        return;
    }
    // The state was set above without setState(), which takes lock_ itself; this call passes it on
    // to onTrackChange.
    if (starting) reportProgress(index, 0);
    if (!pieces) return;

    try {
        auto file = AudioFileReader::open(library_->audioURL(id_));
        // The test also turns true when the track is no longer Exporting, so one failed piece
        // stops the others of its track.
        pieces->encode(
            piece, *file, [this, index] { return control_->isCancelled() || stateOf(index) != State::Exporting; },
            [this, index, piece](double value) {
                double fraction = 0;
                {
                    std::lock_guard guard(lock_);
                    Entry& e = entries_[index];
                    e.pieceFractions[piece] = std::max(e.pieceFractions[piece], value);
                    for (std::size_t k = 0; k < e.pieceStarts.size(); ++k) {
                        const std::int64_t end = k + 1 < e.pieceStarts.size() ? e.pieceStarts[k + 1] : e.range.frames;
                        // Pieces weigh by their frames: one of 300 done and one of 200 half done
                        // give (300 + 100) / 500 = 0.8.
                        fraction += e.pieceFractions[k] * static_cast<double>(end - e.pieceStarts[k]);
                    }
                    fraction /= static_cast<double>(e.range.frames);
                }
                reportProgress(index, fraction);
            });
    } catch (const std::exception& error) {
        if (control_->isCancelled())
            endPieces(index, State::Cancelled);
        else
            endPieces(index, State::Failed, error.what());
        return;
    }
    bool last = false;
    {
        std::lock_guard guard(lock_);
        // The piece that brings the count to 0 does the joining. A piece that threw returned
        // before this point, so the count of its track stays above 0.
        last = --entry.piecesLeft == 0 && entry.state == State::Exporting;
    }
    if (last) joinPieces(index, pieces);
}

void BatchExport::joinPieces(std::size_t index, const std::shared_ptr<MP3Pieces>& pieces) {
    writeAndPlace(
        index,
        [&](const std::filesystem::path& hidden) {
            // Has to outlive the join, which gets a pointer to its picture.
            const MP3TagContent tag = mp3TagContent(*library_, id_, &entries_[index].item.track);
            pieces->join(tag.tags, tag.picture ? &*tag.picture : nullptr, hidden,
                         [this] { return control_->isCancelled(); });
        },
        [&](State state, std::string error) { endPieces(index, state, std::move(error)); });
}

bool BatchExport::endPieces(std::size_t index, State state, std::string error) {
    {
        std::lock_guard guard(lock_);
        Entry& entry = entries_[index];
        // A track that has already ended keeps its state and error, whatever a piece that stops
        // later reports.
        if (entry.state != State::Exporting) return false;
        // Pieces still being encoded see the end and stop; the last to let
        // go of them removes their files.
        entry.pieces.reset();
    }
    // Outside the block above, because setState() takes lock_ itself.
    setState(index, state, std::move(error));
    return true;
}

BatchExport::State BatchExport::stateOf(std::size_t index) const {
    std::lock_guard guard(lock_);
    return entries_[index].state;
}

bool BatchExport::place(const std::filesystem::path& hidden, std::size_t index) {
    const std::string name = entries_[index].item.fileName;
    if (collisions_ == CollisionChoice::Replace) {
        // rename() swaps the new file in as one step, so the name leads to either the old file or
        // the complete new one.
        if (::rename(hidden.c_str(), (folder_ / name).c_str()) != 0)
            throwFileError(errno, _("Could not save"), (folder_ / name).string());
        return true;
    }
    // Never over a file that appeared meanwhile: skipped, or numbered.
    for (int attempt = 1;; ++attempt) {
        // With "a.mp3" and "a (2).mp3" already there, the third attempt takes "a (3).mp3".
        const std::string candidate = numberedName(name, attempt);
        if (renameNoReplace(hidden, folder_ / candidate) == 0) {
            std::lock_guard guard(lock_);
            entries_[index].file = candidate;
            return true;
        }
        // Only a taken name is worth another attempt; any other error is thrown, and
        // writeAndPlace() then removes the hidden file.
        if (errno != EEXIST) throwFileError(errno, _("Could not save"), (folder_ / candidate).string());
        if (collisions_ == CollisionChoice::Skip) {
            ::unlink(hidden.c_str());
            return false;
        }
    }
}

Json BatchExport::progress() const {
    // Held for the whole list, so that all states and fractions belong to one moment.
    std::lock_guard guard(lock_);
    Json tracks = Json::array();
    for (const Entry& entry : entries_)
        tracks.push_back(Json{{"name", stringMember(entry.item.track, "name").value_or(entry.file)},
                              {"file", entry.file},
                              {"state", batchStateName(entry.state)},
                              {"fraction", entry.fraction}});
    return Json{{"tracks", std::move(tracks)}};
}

Json BatchExport::summary() const {
    std::lock_guard guard(lock_);
    // Cancelled tracks have no count of their own and show only in their state.
    int exported = 0, skipped = 0, failed = 0;
    Json tracks = Json::array();
    for (const Entry& entry : entries_) {
        exported += entry.state == State::Done;
        skipped += entry.state == State::Skipped;
        failed += entry.state == State::Failed;
        Json track{{"name", stringMember(entry.item.track, "name").value_or(entry.file)},
                   {"file", entry.file},
                   {"state", batchStateName(entry.state)}};
        if (!entry.error.empty()) track["error"] = entry.error;
        tracks.push_back(std::move(track));
    }
    // "ok" is true even when tracks failed; the counts and each track's state and error tell how
    // it went.
    return Json{
        {"ok", true},       {"folder", folder_.string()},           {"exported", exported},       {"skipped", skipped},
        {"failed", failed}, {"cancelled", control_->isCancelled()}, {"tracks", std::move(tracks)}};
}

}  // namespace karvona
