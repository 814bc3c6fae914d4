#include "export/batch_export.h"

#include "export/export_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

constexpr unsigned kMostJobs = 8;
// Bytes of a file name before its extension; NAME_MAX is 255, and a counter
// like " (12)" may still be added.
constexpr std::size_t kNameBytes = 200;

bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first `bytes` bytes of UTF-8 text, never cutting a character.
std::string cutUTF8(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string trimmed(const std::string& text, const char* characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// "name.ext", then "name (2).ext", "name (3).ext", ...
std::string numberedName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    return stem + " (" + std::to_string(attempt) + ")" + extension;
}

std::string trackNumberText(const Json& tags, int number, int count) {
    std::string own = stringMember(tags, "trackNumber").value_or("");
    own = own.substr(0, own.find('/'));
    const bool digits = !own.empty() && std::all_of(own.begin(), own.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::string value = digits ? own : std::to_string(number);
    const std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
    return std::string(value.size() < width ? width - value.size() : 0, '0') + value;
}

}  // namespace

std::string safeFileNameText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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
        {"<title>", "title"}, {"<artist>", "artist"}, {"<album>", "album"}, {"<album artist>", "albumArtist"},
        {"<year>", "year"},   {"<genre>", "genre"},
    };
    std::string name;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern[at] == '<') {
            const auto close = pattern.find('>', at);
            const std::string field = close == std::string::npos ? "" : pattern.substr(at, close - at + 1);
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
    name = safeFileNameText(name);
    // Runs of white space become one space; separators an empty tag left at
    // either end go.
    std::string folded;
    for (char c : name) {
        const bool space = c == ' ' || c == '\t';
        if (space && (folded.empty() || folded.back() == ' ')) continue;
        folded += space ? ' ' : c;
    }
    folded = trimmed(folded, " -_.,;");
    folded = trimmed(cutUTF8(folded, kNameBytes), " ");
    return folded.empty() ? "Track " + trackNumberText(Json::object(), number, count) : folded;
}

unsigned batchJobs(std::size_t tracks) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({cores, kMostJobs, tracks})));
}

const char* batchStateName(BatchExport::State state) {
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
        entry.seconds = std::max(0.001, numberMember(item.track, "end").value_or(start) - start);
        entry.file = item.fileName;
        entry.item = std::move(item);
        totalSeconds_ += entry.seconds;
        entries_.push_back(std::move(entry));
    }
}

void BatchExport::run(unsigned jobs) {
    std::vector<std::thread> workers;
    const unsigned count = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(entries_.size())));
    for (unsigned w = 0; w < count; ++w)
        workers.emplace_back([this] {
            for (std::size_t index = next_++; index < entries_.size(); index = next_++) exportOne(index);
        });
    for (auto& worker : workers) worker.join();
    if (!control_->isCancelled()) control_->reportProgress(1.0);
}

void BatchExport::setState(std::size_t index, State state, std::string error) {
    double fraction = 0;
    {
        std::lock_guard guard(lock_);
        entries_[index].state = state;
        entries_[index].error = std::move(error);
        if (state == State::Done || state == State::Skipped) entries_[index].fraction = 1;
        fraction = entries_[index].fraction;
    }
    if (onTrackChange) onTrackChange(index, state, fraction);
}

void BatchExport::reportProgress(std::size_t index, double fraction) {
    double overall = 0;
    State state;
    {
        std::lock_guard guard(lock_);
        entries_[index].fraction = std::max(entries_[index].fraction, std::clamp(fraction, 0.0, 1.0));
        fraction = entries_[index].fraction;
        state = entries_[index].state;
        for (const Entry& entry : entries_) overall += entry.fraction * entry.seconds;
    }
    // Up to 0.99 until the last file is in place.
    control_->reportProgress(0.99 * overall / totalSeconds_);
    if (onTrackChange) onTrackChange(index, state, fraction);
}

void BatchExport::exportOne(std::size_t index) {
    const std::filesystem::path target = folder_ / entries_[index].item.fileName;
    if (control_->isCancelled()) return setState(index, State::Cancelled);
    if (collisions_ == CollisionChoice::Skip && entryExists(target)) {
        setState(index, State::Skipped);
        return reportProgress(index, 1);
    }
    setState(index, State::Exporting);
    const auto hidden = folder_ / (".karvona-" + newUUID() + "." + format_.fileExtension() + ".part");
    try {
        exportTrack(
            *library_, id_, &entries_[index].item.track, format_, false, hidden,
            [this] { return control_->isCancelled(); }, [this, index](double value) { reportProgress(index, value); },
            log_);
        const bool placed = place(hidden, index);
        setState(index, placed ? State::Done : State::Skipped);
        reportProgress(index, 1);
    } catch (const std::exception& error) {
        ::unlink(hidden.c_str());
        if (control_->isCancelled())
            setState(index, State::Cancelled);
        else
            setState(index, State::Failed, error.what());
    }
}

bool BatchExport::place(const std::filesystem::path& hidden, std::size_t index) {
    const std::string name = entries_[index].item.fileName;
    if (collisions_ == CollisionChoice::Replace) {
        if (::rename(hidden.c_str(), (folder_ / name).c_str()) != 0)
            throwFileError(errno, "Could not save", (folder_ / name).string());
        return true;
    }
    // Never over a file that appeared meanwhile: skipped, or numbered.
    for (int attempt = 1;; ++attempt) {
        const std::string candidate = numberedName(name, attempt);
        if (renameNoReplace(hidden, folder_ / candidate) == 0) {
            std::lock_guard guard(lock_);
            entries_[index].file = candidate;
            return true;
        }
        if (errno != EEXIST) throwFileError(errno, "Could not save", (folder_ / candidate).string());
        if (collisions_ == CollisionChoice::Skip) {
            ::unlink(hidden.c_str());
            return false;
        }
    }
}

Json BatchExport::progress() const {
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
    return Json{{"ok", true},          {"folder", folder_.string()}, {"exported", exported},
                {"skipped", skipped},  {"failed", failed},           {"cancelled", control_->isCancelled()},
                {"tracks", std::move(tracks)}};
}

}  // namespace karvona
