/*
 * Builds the JSON list of a folder's recordings while reading as few documents as possible. Each
 * listing holds one mutex from start to end: it loads the cache file the first time, scans the
 * folder, and compares file stamps with the remembered entries. Documents that are new, changed or
 * not yet settled are read, by several threads if there are many, and the results are merged into
 * the entries by the listing's own thread. The readable ones are then sorted and joined, and the
 * cache file is saved if a settled entry was added or dropped or the old file was rejected.
 */
#include "library/library_index.h"
#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/json_helpers.h"
#include "common/log.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/document_reader.h"

namespace karvona {
namespace {

// Loading accepts only this exact text, so a change to the line format needs a new value here to
// make older files be ignored.
constexpr const char* kCacheMagic = "karvona library list 1";  // not translated: a file's signature
// A file changed less than this long before it was read may change again
// without its times moving on, so it is read again next time.
constexpr std::int64_t kSettleNs = 2'000'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A cache file is written in well under this; a hidden sibling of it this
// old was left by a run killed while writing it.
constexpr double kStaleCacheWriteSeconds = 60;
// A listing that has this many documents to read per reader spreads them
// over several, up to kMostReaders.
constexpr std::size_t kReadsPerReader = 64;
constexpr unsigned kMostReaders = 4;

// Closes the folder on every way out of a listing, including a throw. The descriptor from dirfd()
// belongs to it, so it has to outlive all the reads that use that descriptor.
struct Directory {
    DIR* dir = nullptr;
    ~Directory() {
        if (dir) ::closedir(dir);
    }
};

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

// A cache file only has to notice accidental damage: 64-bit FNV-1a over its
// text does, without another library.
std::uint64_t checksum(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    // Bytes are taken as unsigned so that those from 0x80 up hash alike whether or not plain char
    // is signed.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12" passes, while "12x" and an empty field fail.
    return error == std::errc() && end == text.data() + text.size();
}

template <typename Number>
void appendNumber(std::string& out, Number value) {
    char text[64];
    // For a double, to_chars writes the shortest text that parses back to the same value, so
    // "created" survives the cache file unchanged.
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// Splits off the text up to the next `separator`; false when there is none.
bool nextField(std::string_view& rest, char separator, std::string_view& field) {
    const auto at = rest.find(separator);
    if (at == std::string_view::npos) return false;
    field = rest.substr(0, at);
    // The separator is dropped too: "a\tb" yields "a" and leaves "b". The last field of a line
    // therefore stays in `rest`, and a failed call changes nothing.
    rest.remove_prefix(at + 1);
    return true;
}

bool isDocumentName(std::string_view name) {
    return name.size() > 5 && name.substr(name.size() - 5) == ".json" && isValidUUID(name.substr(0, name.size() - 5));
}

}  // namespace

LibraryIndex::LibraryIndex(std::filesystem::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
    // The listing calls the clock without testing it, so an empty one is replaced here.
    if (!options_.now)
        options_.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
}

LibraryIndex::~LibraryIndex() = default;

LibraryIndex::Counters LibraryIndex::counters() const {
    // Read without the mutex, so this does not wait for a running listing; the four values may
    // then come from different moments of it.
    return Counters{listings_.load(), documentsRead_.load(), cacheFilesLoaded_.load(), cacheFilesWritten_.load()};
}

// Runs with mutex_ held, so the onUnreadable callback must not ask this object for a listing: the
// mutex is not recursive.
void LibraryIndex::report(const std::string& name, const std::string& reason) {
    if (options_.log)
        options_.log->write(LogLevel::Default, "Library",
                            "Left the unreadable recording document \u201C" + (root_ / name).string() +
                                "\u201D out of the list: " + reason);
    if (options_.onUnreadable)
        options_.onUnreadable(std::string(_("A recording is left out of the list.")) + " " +
                              damagedDocumentMessage((root_ / name).string(), reason));
}

std::string LibraryIndex::listingJSON() {
    std::lock_guard guard(mutex_);
    ++listings_;
    if (!cacheFileRead_) {
        // Set before loading, so a missing or rejected file is not tried again by later listings.
        cacheFileRead_ = true;
        loadCacheFile();
    }
    // Taken before any file is examined, so a document that changes during the listing has an age
    // near or below zero and does not count as settled.
    const auto now = static_cast<std::int64_t>(options_.now() * kNsPerSecond);

    Directory folder;
    folder.dir = ::opendir(root_.c_str());
    if (!folder.dir) throwFileError(errno, _("Could not list the folder"), root_.string());
    const int dirFd = ::dirfd(folder.dir);
    struct Listed {
        std::string name;
        unsigned char type;
    };
    std::vector<Listed> listed;
    errno = 0;
    while (dirent* entry = ::readdir(folder.dir)) {
        listed.push_back({entry->d_name, entry->d_type});
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared again after push_back, which may have set it.
        errno = 0;
    }
    if (errno != 0) throwFileError(errno, _("Could not list the folder"), root_.string());

    // The listing itself says which audio files exist; only a link has to
    // be followed to know that it leads somewhere.
    std::unordered_map<std::string_view, unsigned char> present;
    // The keys are views into the names in `listed`, which must not grow or be changed from here
    // on.
    present.reserve(listed.size());
    for (const auto& entry : listed) present.emplace(entry.name, entry.type);
    auto exists = [&](const std::string& name) {
        auto it = present.find(name);
        if (it == present.end()) return false;
        // Some file systems report no type; such entries are checked by fstatat just as links are.
        // It follows links, so a dangling one counts as absent.
        if (it->second != DT_LNK && it->second != DT_UNKNOWN) return true;
        struct stat st {};
        return ::fstatat(dirFd, name.c_str(), &st, 0) == 0;
    };

    // In listing order: the entry known already, or the slot of a document
    // to read.
    struct Listing {
        const std::string* name;
        // Points into entries_. An unordered_map keeps its elements in place when others are
        // inserted or removed, so the pointer holds as long as this entry is not erased.
        const Entry* known;
        std::size_t slot;
    };
    struct Read {
        const std::string* name = nullptr;
        bool opened = false;
        Entry entry;
        std::string reason;
    };
    std::vector<Listing> order;
    std::vector<Read> reads;
    std::unordered_set<std::string> seen;
    for (const auto& item : listed) {
        if (!isDocumentName(item.name)) continue;
        const std::string stem = item.name.substr(0, item.name.size() - 5);
        if (!exists(stem + ".caf") && !exists(stem + ".wav")) continue;
        // Noted before the stat, so a document whose stat fails is missing from this list but
        // keeps its remembered entry.
        seen.insert(item.name);

        struct stat st {};
        if (::fstatat(dirFd, item.name.c_str(), &st, 0) != 0) continue;
        const Stamp stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
        auto found = entries_.find(item.name);
        // A matching stamp is not enough: an entry that was not settled when read is read again.
        if (found != entries_.end() && found->second.settled && found->second.stamp == stamp) {
            order.push_back({&item.name, &found->second, 0});
            continue;
        }
        order.push_back({&item.name, nullptr, reads.size()});
        Read read;
        read.name = &item.name;
        reads.push_back(std::move(read));
    }

    // Reading is most of a first listing's work; a few readers share it.
    auto readOne = [&](Read& read, DocumentReader& reader) {
        // What was read is described by the open file, not by the name.
        FileDescriptor file;
        file.fd = ::openat(dirFd, read.name->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // A document that vanished or cannot be opened since the scan keeps `opened` false, and
        // the merge drops it without a report.
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return;
        read.opened = true;
        read.entry.stamp = Stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                                 nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
        // The later of the two times decides. With now at 100 s, a last change at 97 s is settled
        // (3 s), one at 99 s is not (1 s).
        read.entry.settled = now - std::max(read.entry.stamp.modifiedNs, read.entry.stamp.changedNs) > kSettleNs;
        ++documentsRead_;
        // Nothing thrown here may leave the function, since an exception escaping a helper thread
        // ends the program. A failed document keeps `readable` false but has its stamp, so the
        // failure is remembered too.
        try {
            if (auto summary = reader.summarize(file.fd, (root_ / *read.name).string(), read.reason)) {
                read.entry.readable = true;
                read.entry.created = summary->created;
                read.entry.json = std::move(summary->json);
            }
        } catch (const std::exception& error) {
            read.reason = error.what();
        }
    };
    // hardware_concurrency() may return 0, which the clamp raises to 1. For 200 reads, 8 hardware
    // threads give 4 readers; for 63 reads there is one.
    const unsigned readers =
        reads.size() < kReadsPerReader ? 1 : std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostReaders);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        DocumentReader reader;
        // The shared counter hands out each index once, so every slot of `reads` is written by one
        // thread only. The vector is already complete and does not move.
        for (std::size_t i; (i = next++) < reads.size();) readOne(reads[i], reader);
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread is a reader as well: 4 readers mean 3 helpers.
    for (unsigned i = 1; i < readers; ++i) helpers.emplace_back(work);
    work();
    // All reading must be over before the merge, which uses the slots and changes entries_ without
    // further locking.
    for (auto& helper : helpers) helper.join();

    std::vector<const Entry*> shown;
    for (const auto& listing : order) {
        if (listing.known) {
            if (listing.known->readable) shown.push_back(listing.known);
            continue;
        }
        Read& read = reads[listing.slot];
        auto found = entries_.find(*read.name);
        if (!read.opened) {
            if (found != entries_.end()) entries_.erase(found);
            continue;
        }
        // An unsettled document is read again at each listing; comparing with the entry from last
        // time keeps the same bad version from being reported twice. This has to come before the
        // entry is overwritten below.
        const bool reportedAlready =
            found != entries_.end() && !found->second.readable && found->second.stamp == read.entry.stamp;
        if (!read.entry.readable && !reportedAlready) report(*read.name, read.reason);
        // The cache file holds settled entries only, so an unsettled one gives no reason to write
        // it.
        if (read.entry.settled) dirty_ = true;
        Entry& stored = entries_[*read.name] = std::move(read.entry);
        if (stored.readable) shown.push_back(&stored);
    }
    // Forgets documents that are gone or have lost their audio. Entries in `shown` are all in
    // `seen`, so none of those pointers is invalidated.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (seen.count(it->first)) {
            ++it;
        } else {
            dirty_ = dirty_ || it->second.settled;
            it = entries_.erase(it);
        }
    }

    // Recordings with equal "created" values stay in the order the folder listed them.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Entry* a, const Entry* b) { return a->created > b->created; });
    // Two brackets plus a comma per summary, one more than needed: two summaries of 10 bytes
    // reserve 24 for a text of 23.
    std::size_t size = 2;
    for (const Entry* entry : shown) size += entry->json.size() + 1;
    std::string json;
    json.reserve(size);
    json += '[';
    for (const Entry* entry : shown) {
        if (json.size() > 1) json += ',';
        json += entry->json;
    }
    json += ']';

    if (dirty_ && !options_.cacheFile.empty()) saveCacheFile();
    // Cleared even when saving failed, so the next attempt waits until the settled entries change
    // again.
    dirty_ = false;
    return json;
}

// One line per settled document: name, size, inode, modification and change
// times in nanoseconds, "created", then the summary ("-" for a document that
// cannot be read), tab-separated; after a header naming the format and the
// library folder, and before a line with the checksum of all that.
void LibraryIndex::saveCacheFile() {
    std::string text = kCacheMagic;
    text += '\n';
    // Written as a JSON string so that a line break in the path is escaped and the header keeps
    // its one line. Invalid UTF-8 is replaced, where the default handler would throw.
    text += Json(root_.string()).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    for (const auto& [name, entry] : entries_) {
        if (!entry.settled) continue;
        text += name;
        // Size and inode pass through a signed number and are cast back on loading, which restores
        // even values above the signed range.
        for (std::int64_t number :
             {static_cast<std::int64_t>(entry.stamp.size), static_cast<std::int64_t>(entry.stamp.inode),
              entry.stamp.modifiedNs, entry.stamp.changedNs}) {
            text += '\t';
            appendNumber(text, number);
        }
        text += '\t';
        appendNumber(text, entry.created);
        text += '\t';
        // The summary comes last and is read back as the rest of the line, so a tab in it would do
        // no harm, but a line break would split the entry.
        text += entry.readable ? entry.json : "-";
        text += '\n';
    }
    const std::uint64_t sum = checksum(text);
    appendNumber(text, sum);
    text += '\n';
    // The list is already built and does not depend on the cache file, so a failure to save is
    // logged once and otherwise ignored.
    try {
        std::filesystem::create_directories(options_.cacheFile.parent_path());
        writeFileAtomically(options_.cacheFile, text);
        ++cacheFilesWritten_;
    } catch (const std::exception& error) {
        if (options_.log && !saveFailureReported_)
            options_.log->write(LogLevel::Default, "Library",
                                "Could not keep the library list for the next start: " + std::string(error.what()));
        saveFailureReported_ = true;
    }
}

void LibraryIndex::loadCacheFile() {
    if (options_.cacheFile.empty()) return;
    // Limits the cleanup to temporary siblings of this very cache file, leaving those of other
    // files in the folder alone.
    const std::string prefix = "." + options_.cacheFile.filename().string() + ".";
    removeStaleFiles(
        options_.cacheFile.parent_path(),
        [&](std::string_view name) { return isSiblingTemporaryName(name) && name.starts_with(prefix); },
        kStaleCacheWriteSeconds);
    std::string text;
    try {
        text = readWholeFile(options_.cacheFile);
    } catch (const std::exception&) {
        return;  // none yet, or unreadable: it is written anew
    }
    // Filled separately, so that a file rejected halfway leaves entries_ untouched.
    std::unordered_map<std::string, Entry> loaded;
    auto parse = [&]() -> bool {
        std::string_view rest = text;
        // The checksum line covers everything before it.
        if (rest.size() < 2 || rest.back() != '\n') return false;
        // Starts before the final line break to find the one that precedes the checksum. In
        // "ab\n5\n" it finds index 2; the sum is then "5" and covers "ab\n".
        const auto lastLine = rest.rfind('\n', rest.size() - 2);
        if (lastLine == std::string_view::npos) return false;
        std::uint64_t sum = 0;
        if (!parseNumber(rest.substr(lastLine + 1, rest.size() - lastLine - 2), sum)) return false;
        if (checksum(rest.substr(0, lastLine + 1)) != sum) return false;
        rest = rest.substr(0, lastLine + 1);

        std::string_view line;
        if (!nextField(rest, '\n', line) || line != kCacheMagic) return false;
        if (!nextField(rest, '\n', line)) return false;
        // With exceptions turned off, bad JSON gives a discarded value, which fails the is_string
        // test below.
        const Json root = Json::parse(line.begin(), line.end(), nullptr, false);
        if (!root.is_string() || root.get<std::string>() != root_.string()) return false;

        simdjson::dom::parser validator;
        while (nextField(rest, '\n', line)) {
            std::string_view name, number;
            if (!nextField(line, '\t', name) || !isDocumentName(name)) return false;
            Entry entry;
            // Only settled entries are saved. Their stamps are still compared with the files, so
            // an outdated entry merely causes a new read.
            entry.settled = true;
            std::int64_t values[4];
            for (auto& value : values)
                if (!nextField(line, '\t', number) || !parseNumber(number, value)) return false;
            entry.stamp = Stamp{static_cast<std::uint64_t>(values[0]), static_cast<std::uint64_t>(values[1]), values[2],
                                values[3]};
            if (!nextField(line, '\t', number) || !parseNumber(number, entry.created)) return false;
            if (line != "-") {
                // Only whole JSON objects ever reach the page.
                simdjson::dom::element element;
                if (validator.parse(line.data(), line.size()).get(element) || !element.is_object()) return false;
                entry.readable = true;
                entry.json = std::string(line);
            }
            // The name is copied because the view points into `text`, which ends with this
            // function.
            loaded.emplace(std::string(name), std::move(entry));
        }
        return true;
    };
    if (!parse()) {
        // Makes this listing replace the rejected file even if no document has changed.
        dirty_ = true;
        return;
    }
    entries_ = std::move(loaded);
    ++cacheFilesLoaded_;
}

}  // namespace karvona
