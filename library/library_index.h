#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace karvona {

class Log;

// The summaries behind the library's list, kept between listings so that a
// document is read again only when its file changed. A document counts as
// unchanged while its size, inode, modification and change times (to the
// nanosecond) are those it had when it was read, and it had been left alone
// for a while by then: a file rewritten within the file system's clock tick
// could otherwise keep all four. The summaries can also live in a cache file,
// which only ever spares reading documents that are still as recorded in it:
// a missing, foreign, outdated or damaged file is ignored and written anew.
class LibraryIndex {
public:
    struct Options {
        // Empty: the summaries are kept in memory only.
        std::filesystem::path cacheFile;
        // Seconds since 1970.
        std::function<double()> now;
        // Where a document that cannot be read is reported, once per version.
        Log* log = nullptr;
        // Told the same, on the listing's thread, with the user's text.
        std::function<void(const std::string& message)> onUnreadable;
    };

    LibraryIndex(std::filesystem::path root, Options options);
    ~LibraryIndex();
    LibraryIndex(const LibraryIndex&) = delete;
    LibraryIndex& operator=(const LibraryIndex&) = delete;

    // The list reply as compact JSON text: an array of the documents of
    // complete, readable recordings without their envelopes, newest first.
    // Any thread; listings run one at a time. Throws PlatformError when the
    // folder cannot be listed.
    std::string listingJSON();

    // Work done so far, for tests and benchmarks.
    struct Counters {
        std::uint64_t listings = 0;
        std::uint64_t documentsRead = 0;
        std::uint64_t cacheFilesLoaded = 0;
        std::uint64_t cacheFilesWritten = 0;
    };
    Counters counters() const;

private:
    struct Stamp {
        std::uint64_t size = 0;
        std::uint64_t inode = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        // Left alone long enough before it was read to be trusted unread.
        bool settled = false;
        bool readable = false;
        double created = 0;
        // The summary's JSON text when readable.
        std::string json;
    };

    void loadCacheFile();
    void saveCacheFile();
    void report(const std::string& name, const std::string& reason);

    std::filesystem::path root_;
    Options options_;
    std::mutex mutex_;
    // By document file name.
    std::unordered_map<std::string, Entry> entries_;
    bool cacheFileRead_ = false;
    bool dirty_ = false;
    bool saveFailureReported_ = false;
    std::atomic<std::uint64_t> listings_{0};
    std::atomic<std::uint64_t> documentsRead_{0};
    std::atomic<std::uint64_t> cacheFilesLoaded_{0};
    std::atomic<std::uint64_t> cacheFilesWritten_{0};
};

}  // namespace karvona
