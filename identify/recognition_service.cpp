/*
 * Keeps a fingerprint index of one music folder current on a background thread and answers match
 * requests from it on a separate queue. A pass loads the saved index, compares it with a scan of
 * the folder, decodes new and changed files, and saves and publishes the result. Both sides meet
 * in one shared pointer to a constant index, swapped under the mutex, so a running match keeps the
 * index it started with. Nothing is loaded or indexed until startIndexing is called.
 */
#include "identify/recognition_service.h"
#include "common/text.h"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "common/recorder_error.h"
#include "common/uuid.h"

namespace karvona {
namespace {

constexpr const char* kIndexFileName = "identification-catalogue.idx";
// Only marked for translation here; match translates it when it answers.
constexpr const char* kNoTracks = N_("The music catalogue has no indexed tracks yet");
// A pass saves its work whenever the new postings reach what is saved (at
// least this many, a few minutes of music), so that saving stays linear in
// the catalogue's size and a long first pass becomes usable early.
constexpr std::uint64_t kMinimumCommitPostings = 50'000;
// And at the latest at this many (about 200 hours of music), which bounds the
// memory the new postings take before they are written.
constexpr std::uint64_t kMaximumCommitPostings = 64'000'000;

// An empty HOME counts as unset. The user database comes next, and the root folder is the last
// resort.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// An XDG base directory variable; relative values are ignored, as the
// specification asks.
std::filesystem::path baseDirectory(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return fallback;
}

// Reads the file as plain text, without a shell, and yields nothing when it can't be opened. The
// last usable assignment wins, and malformed ones leave the earlier result alone. With home
// /home/u, XDG_MUSIC_DIR="$HOME/Musik" gives /home/u/Musik.
std::optional<std::filesystem::path> userDirsMusicFolder(const std::filesystem::path& home) {
    std::ifstream file(baseDirectory("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(file, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        constexpr std::string_view key = "XDG_MUSIC_DIR=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        // The closing quote must be the last character for the check below, so trailing blanks and
        // a carriage return go first.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it is taken literally; a lone one at
            // the end stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        // A folder set to the home folder itself means the user turned it off.
        if (unescaped == "$HOME" || unescaped == "$HOME/") {
            found.reset();
        } else if (unescaped.rfind("$HOME/", 0) == 0) {
            found = home / unescaped.substr(6);
        } else if (!unescaped.empty() && unescaped.front() == '/') {
            found = unescaped;
        }
    }
    return found;
}

// Affects the calling thread only, so it has to run on the indexing thread itself. Results are
// ignored: if a call is refused, indexing goes on at the priority it has.
void lowerThreadPriority() {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, thread, 19);
    // SCHED_IDLE accepts only a static priority of 0, which the empty braces give.
    sched_param parameters{};
    ::sched_setscheduler(0, SCHED_IDLE, &parameters);
    // The C library has no wrapper for ioprio_set, so its constants are spelled out here. The
    // class sits above 13 bits of class data: 3 << 13 is 24576. The 0 passed as the id means the
    // calling thread.
    constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

// Nanoseconds since the file clock's own epoch, which need not be 1970, so the value serves for
// comparison with others made here and not as a date. On failure error is set and 0 is returned.
std::int64_t modificationTime(const std::filesystem::path& path, std::error_code& error) {
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The music files under the folder, by path.
std::vector<CatalogueTrack> scanFolder(const std::filesystem::path& folder, const std::atomic<bool>& stop) {
    std::vector<CatalogueTrack> found;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    if (error) return found;
    // The stop flag is read at each entry, so the list may be partial when it is set. increment
    // reports through error, where ++ would throw.
    for (const std::filesystem::recursive_directory_iterator end; it != end && !stop; it.increment(error)) {
        if (error) break;
        std::error_code entryError;
        // A link to a music file counts, because is_regular_file follows links; linked folders are
        // not entered, as the iterator isn't told to follow them.
        if (!it->is_regular_file(entryError) || !isCatalogueMusicFile(it->path())) continue;
        CatalogueTrack track;
        track.path = it->path().string();
        track.size = it->file_size(entryError);
        // A file that vanishes or can't be examined is left out without ending the scan.
        if (entryError) continue;
        track.modified = modificationTime(it->path(), entryError);
        if (entryError) continue;
        found.push_back(std::move(track));
    }
    // Directory order is unspecified; sorting makes the order of indexing repeatable.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return found;
}

}  // namespace

std::filesystem::path defaultMusicFolder() {
    const auto home = homeDirectory();
    return userDirsMusicFolder(home).value_or(home / "Music");  // not translated: the folder on disk
}

// "~" and "~/Songs" are expanded by hand, as no shell is involved. Other relative values are taken
// from the home folder and not the working directory: "Songs" gives ~/Songs, and "~ann" is simply
// a folder of that name in the home folder.
std::filesystem::path identificationCatalogueFolder(const std::optional<std::string>& preference) {
    if (!preference || preference->empty()) return defaultMusicFolder();
    const std::string& value = *preference;
    if (value == "~") return homeDirectory();
    if (value.rfind("~/", 0) == 0) return homeDirectory() / value.substr(2);
    const std::filesystem::path path(value);
    return path.is_absolute() ? path : homeDirectory() / path;
}

std::filesystem::path identificationCacheDirectory() {
    return baseDirectory("XDG_CACHE_HOME", homeDirectory() / ".cache") / "karvona";
}

// Joins the parts that are present with a space and percent-encodes the result byte by byte. Title
// "A&B" with artist "C" becomes query=A%26B%20C.
std::optional<std::string> musicDatabaseSearchURL(const std::optional<std::string>& title,
                                                  const std::optional<std::string>& artist) {
    std::string query;
    for (const auto* part : {&title, &artist}) {
        if (!*part || (*part)->empty()) continue;
        if (!query.empty()) query += ' ';
        query += **part;
    }
    if (query.empty()) return std::nullopt;
    std::string url = std::string("https://") + kIdentificationLinkHosts[0] + "/search?query=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes are taken unsigned: a negative char would be invalid for isalnum and would give a
    // wrong index into kHex.
    for (unsigned char c : query) {
        // The limit of 0x80 keeps out bytes that some locales count as letters, so each byte of a
        // UTF-8 sequence gets encoded.
        if (std::isalnum(c) && c < 0x80) {
            url += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High half first: a space, 0x20, gives "%20".
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url + "&type=recording";
}

// The id goes into the address unescaped, so it has to pass isValidUUID first.
std::optional<std::string> musicDatabaseRecordingURL(std::string_view recordingId) {
    if (!isValidUUID(recordingId)) return std::nullopt;
    std::string id(recordingId);
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::string("https://") + kIdentificationLinkHosts[0] + "/recording/" + id;
}

// Judges by name alone and ignores case, so "Song.MP3" passes. A file called just ".mp3" does not,
// since a leading dot starts no extension.
bool isCatalogueMusicFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kExtensions[] = {".mp3", ".flac", ".ogg", ".oga", ".opus", ".m4a", ".wav"};
    return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return extension == e; });
}

CatalogueRecognitionService::CatalogueRecognitionService(CatalogueOptions options) : options_(std::move(options)) {
    if (options_.indexFile.empty()) options_.indexFile = identificationCacheDirectory() / kIndexFileName;
    // An index for the folder is in place from the start, so index() has something to return
    // before the first pass.
    index_ = std::make_shared<const CatalogueIndex>(options_.musicFolder);
    matching_ = std::make_unique<SerialQueue>("karvona-match");
}

// The order matters. The indexing thread is told to stop and joined first, then the queue is
// destroyed while the members its tasks reach through this still exist.
CatalogueRecognitionService::~CatalogueRecognitionService() {
    {
        // Set under the mutex, so that the indexing thread can't miss the notification between
        // testing its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A running pass doesn't hold the mutex and polls this atomic flag instead.
    stop_ = true;
    changed_.notify_all();
    if (indexer_.joinable()) indexer_.join();
    matching_.reset();
}

// Requests merge: three calls during one pass lead to a single further pass. The thread is created
// by the first call and then reused.
void CatalogueRecognitionService::startIndexing() {
    std::lock_guard lock(mutex_);
    passRequested_ = true;
    if (!indexer_.joinable()) indexer_ = std::thread(&CatalogueRecognitionService::indexingThread, this);
    changed_.notify_all();
}

// Returns at once when startIndexing was never called.
void CatalogueRecognitionService::waitUntilIndexed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || (!passRequested_ && !passRunning_); });
}

void CatalogueRecognitionService::indexingThread() {
    if (options_.lowPriority) lowerThreadPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || passRequested_; });
        if (stopping_) break;
        // Cleared before the pass begins, so a request made during it survives and causes another.
        // passRunning_ is set under the same lock, so a waiter never finds both flags false in
        // between.
        passRequested_ = false;
        passRunning_ = true;
        // runPass must run unlocked: publish takes the same mutex, which is not recursive, and
        // readers need it meanwhile.
        lock.unlock();
        // An exception leaving the thread function would end the whole process.
        try {
            runPass();
        } catch (const std::exception&) {
            // The catalogue stays as it was; the next start tries again.
        }
        lock.lock();
        passRunning_ = false;
        changed_.notify_all();
    }
}

// Replaces the index for later readers; an older one lives on while a match still holds it. The
// availability is worked out first, because the pointer is moved away, and kept in an atomic so
// that asking for it needs no lock.
void CatalogueRecognitionService::publish(std::shared_ptr<const CatalogueIndex> index) {
    const bool available = index->indexedTrackCount() > 0;
    {
        std::lock_guard lock(mutex_);
        index_ = std::move(index);
    }
    available_ = available;
}

// Runs on the indexing thread with the mutex released. It may publish several times: the saved
// index first, then the result of each commit.
void CatalogueRecognitionService::runPass() {
    const auto& folder = options_.musicFolder;
    auto base = CatalogueIndex::load(options_.indexFile);
    // An index saved for another folder is not used as a base, so everything found is indexed
    // afresh.
    if (base && base->folder() != folder) base = nullptr;
    // Published before the scan, so matching works while the folder is being checked, though files
    // gone since may still be suggested until a commit.
    if (base) publish(base);

    const std::vector<CatalogueTrack> found = scanFolder(folder, stop_);
    // After a stop the scan may be incomplete, and files not reached would look deleted.
    if (stop_) return;
    // The pointers refer into found, which therefore must stay unchanged for the rest of the pass.
    std::map<std::string, const CatalogueTrack*> byPath;
    for (const auto& track : found) byPath[track.path] = &track;
    auto keep = [&](const CatalogueTrack& track) {
        auto it = byPath.find(track.path);
        return it != byPath.end() && it->second->sameFile(track);
    };

    // A changed file fails keep, so it counts as removed and as new. With A, B and C saved, B
    // changed, C deleted and D added, kept is 1 of 3, removed is true and toIndex holds B and D.
    std::vector<const CatalogueTrack*> toIndex;
    std::size_t kept = 0;
    std::map<std::string, bool> known;
    if (base)
        for (const auto& track : base->tracks())
            if (keep(track)) {
                known[track.path] = true;
                ++kept;
            }
    for (const auto& track : found)
        if (!known.count(track.path)) toIndex.push_back(&track);
    const bool removed = base && kept < base->tracks().size();
    // Nothing changed, so the index isn't rewritten. Without a base an empty folder ends here too,
    // and no index file is made for it.
    if (toIndex.empty() && !removed && (base || found.empty())) return;

    std::error_code error;
    std::filesystem::create_directories(options_.indexFile.parent_path(), error);
    auto builder = std::make_unique<CatalogueIndexBuilder>(folder, base, keep);
    std::uint64_t committed = base ? base->postingCount() : 0;
    // Dropped tracks alone are reason enough to write, even when there is nothing to decode.
    bool pending = removed || !base;
    // Saves and publishes what the builder holds, then starts a new builder on the written index.
    // That one keeps every track, since the first builder was already given the filter.
    auto commit = [&] {
        auto written = builder->write(options_.indexFile);
        publish(written);
        committed = written->postingCount();
        builder = std::make_unique<CatalogueIndexBuilder>(folder, written, [](const CatalogueTrack&) { return true; });
        pending = false;
    };

    for (const CatalogueTrack* entry : toIndex) {
        // Work since the last commit is given up here; a later pass finds those files missing from
        // the index and does them again.
        if (stop_) return;
        CatalogueTrack track = *entry;
        // Created in the first callback, because the sample rate is known only then. The second
        // callback uses it unchecked and so relies on that order.
        std::unique_ptr<SignatureGenerator> generator;
        try {
            decodeMusicFile(
                track.path,
                [&](double rate, const MusicTags& tags) {
                    track.tags = tags;
                    generator = std::make_unique<SignatureGenerator>(rate, kReferenceDensity);
                },
                [&](const float* samples, std::size_t count) {
                    generator->append(samples, count);
                    return !stop_.load();
                });
        } catch (const PlatformError&) {
            // One undecodable file is noted in the index and the pass goes on. Exceptions of other
            // types end the pass in indexingThread.
            builder->addFailed(std::move(track));
            pending = true;
            continue;
        }
        // The sample callback may have ended decoding early; a partly decoded track must not be
        // indexed.
        if (stop_) return;
        const Signature& signature = generator->signature();
        // Rounded up to whole frames, with at least one per track. The upper bound keeps the
        // conversion within 32 bits, whose maximum is 4,294,967,295.
        const double frames = std::ceil(signature.duration * kFramesPerSecond);
        const auto length = static_cast<std::uint32_t>(std::clamp(frames, 1.0, 4.0e9));
        // A timeline without room (after years of changes) waits for the index
        // to be rebuilt; the file is tried again at the next start.
        if (!builder->fits(length)) continue;
        builder->add(std::move(track), length, signature.landmarks);
        pending = true;
        // With 10,000 postings saved the next commit waits for 50,000 new ones, with 3,000,000 for
        // as many again, and with 100,000,000 for 64,000,000.
        if (builder->newPostings() >= std::clamp(committed, kMinimumCommitPostings, kMaximumCommitPostings)) commit();
    }
    if (pending) commit();
}

bool CatalogueRecognitionService::isIdentificationAvailable() const { return available_; }

// The lock covers only the copy of the pointer; the index itself is constant and is read without
// it.
std::shared_ptr<const CatalogueIndex> CatalogueRecognitionService::index() const {
    std::lock_guard lock(mutex_);
    return index_;
}

std::optional<CatalogueMatch> CatalogueRecognitionService::identify(const Signature& signature) const {
    return index()->match(signature);
}

// storeURL stays unset, and searchURL does too when the track has neither title nor artist.
MediaItem CatalogueRecognitionService::mediaItem(const CatalogueTrack& track) {
    MediaItem item;
    item.title = track.tags.title;
    item.artist = track.tags.artist;
    item.genres = track.tags.genres;
    item.searchURL = musicDatabaseSearchURL(track.tags.title, track.tags.artist);
    return item;
}

void CatalogueRecognitionService::match(const Signature& signature, std::weak_ptr<RecognitionDelegate> delegate) {
    // Copied, because the caller's signature may be gone when the task runs.
    auto query = std::make_shared<const Signature>(signature);
    matching_->async([this, query, delegate = std::move(delegate)] {
        // One snapshot serves the whole task: found->track is a position in its track list and
        // could mean another track in an index published meanwhile.
        const auto snapshot = index();
        std::optional<CatalogueMatch> found;
        std::optional<std::string> error;
        // An empty catalogue is reported with an error text, which sets it apart from a search
        // that found nothing and leaves error empty.
        if (snapshot->indexedTrackCount() == 0)
            error = _(kNoTracks);
        else
            found = snapshot->match(*query);
        // Locked only once the answer is ready, so a waiting match doesn't keep an abandoned
        // request alive; from here the delegate stays alive through the call.
        const auto target = delegate.lock();
        if (!target) return;
        if (found)
            target->didFindMatch(RecognitionMatch{{mediaItem(snapshot->tracks()[found->track])}});
        else
            target->didNotFindMatch(*query, error);
    });
}

}  // namespace karvona
