#include "identify/catalogue_index.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/recorder_error.h"
#include "common/uuid.h"
#include "identify/audio_agreement.h"

namespace karvona {
namespace {

constexpr char kMagic[8] = {'K', 'V', 'C', 'A', 'T', 'I', 'X', '2'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint64_t kHeaderBytes = 64;
// Keeps the timeline's offsets clear of 32-bit overflow.
constexpr std::uint64_t kTimelineLimit = 0xF0000000u;
constexpr std::uint32_t kMinimumCommonHashCap = 512;
constexpr std::uint32_t kCommonHashFactor = 32;
// Hits within this many consecutive offsets count as aligned (±1 frame).
constexpr std::uint32_t kAlignmentWindow = 3;
constexpr int kQueryFrameBits = 10;
constexpr std::uint32_t kSpreadParts = 8;
constexpr std::uint32_t kSmear = 6;
// The first look at a query takes one landmark in this many, the rarest.
constexpr std::size_t kRareFraction = 4;
// Hits sorted at a time, about: with their scratch they stay in the cache.
constexpr std::size_t kStretchHits = 65536;
constexpr std::size_t kPrefetchLists = 16;
static_assert(CatalogueIndex::kMaximumQueryFrames <= (1u << kQueryFrameBits));
constexpr std::uint64_t kTableBytes = (CatalogueIndex::kBlocks + 1) * 8ull * 2;
// Written data is handed to the disk in steps of this size, so that dirty
// pages never pile up however large the index.
constexpr std::size_t kWriteChunk = 8u << 20;

// Then the metadata, the two block tables at tablesOffset and the blocks at
// dataOffset, to the end of the file.
struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t blockBits;
    std::uint64_t postingCount;
    std::uint64_t metadataBytes;
    std::uint64_t tablesOffset;
    std::uint64_t dataOffset;
    std::uint64_t dataBytes;
    std::uint64_t reserved;
};
static_assert(sizeof(Header) == kHeaderBytes);

// 0, or the errno of the write that failed.
int pwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Writes chunks one after another from a thread of its own; each chunk is
// handed to the disk at once and the one before it waited for, so dirty
// pages stay bounded. At most kChunksInFlight wait in memory.
class ChunkWriter {
public:
    ChunkWriter(int fd, std::uint64_t offset) : fd_(fd), position_(offset), flushedTo_(offset), previous_(offset) {
        thread_ = std::thread([this] { run(); });
    }
    ~ChunkWriter() { finish(); }

    // False once a write failed: the rest need not be made.
    bool push(std::vector<std::uint8_t> chunk) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < kChunksInFlight || error_; });
        if (error_) return false;
        if (!chunk.empty()) queue_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }

    // Waits for every chunk; 0 or the errno of the first failed write.
    int finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            ready_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    static constexpr std::size_t kChunksInFlight = 4;

    void run() {
        for (;;) {
            std::vector<std::uint8_t> chunk;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
                space_.notify_one();
            }
            const int err = pwriteAll(fd_, chunk.data(), chunk.size(), position_);
            if (err) {
                std::lock_guard lock(mutex_);
                error_ = err;
                queue_.clear();
                space_.notify_all();
                return;
            }
            position_ += chunk.size();
            ::sync_file_range(fd_, static_cast<off_t>(flushedTo_), static_cast<off_t>(position_ - flushedTo_),
                              SYNC_FILE_RANGE_WRITE);
            if (flushedTo_ > previous_)
                ::sync_file_range(fd_, static_cast<off_t>(previous_), static_cast<off_t>(flushedTo_ - previous_),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            previous_ = flushedTo_;
            flushedTo_ = position_;
        }
    }

    const int fd_;
    std::uint64_t position_, flushedTo_, previous_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool done_ = false;
    int error_ = 0;
    std::thread thread_;
};

class Writer {
public:
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void text(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void optionalText(const std::optional<std::string>& s) {
        u8(s.has_value());
        if (s) text(*s);
    }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    std::vector<std::uint8_t> bytes;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool ok() const { return ok_; }
    std::uint8_t u8() {
        std::uint8_t v = 0;
        raw(&v, 1);
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        raw(&v, sizeof v);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        raw(&v, sizeof v);
        return v;
    }
    std::string text() {
        const std::uint32_t size = u32();
        if (!ok_ || static_cast<std::size_t>(end_ - p_) < size) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(p_), size);
        p_ += size;
        return s;
    }
    std::optional<std::string> optionalText() {
        if (!u8()) return std::nullopt;
        return text();
    }

private:
    void raw(void* out, std::size_t size) {
        if (!ok_ || static_cast<std::size_t>(end_ - p_) < size) {
            ok_ = false;
            return;
        }
        std::memcpy(out, p_, size);
        p_ += size;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

std::vector<std::uint8_t> metadata(const std::filesystem::path& folder, const std::vector<CatalogueTrack>& tracks) {
    Writer w;
    w.text(folder.string());
    w.u32(static_cast<std::uint32_t>(tracks.size()));
    for (const auto& t : tracks) {
        w.text(t.path);
        w.u64(t.size);
        w.u64(static_cast<std::uint64_t>(t.modified));
        w.u8(t.indexed);
        w.u32(t.start);
        w.u32(t.frames);
        w.optionalText(t.tags.title);
        w.optionalText(t.tags.artist);
        w.u32(static_cast<std::uint32_t>(t.tags.genres.size()));
        for (const auto& g : t.tags.genres) w.text(g);
    }
    return std::move(w.bytes);
}

bool readMetadata(Reader& r, std::filesystem::path& folder, std::vector<CatalogueTrack>& tracks) {
    folder = r.text();
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        CatalogueTrack t;
        t.path = r.text();
        t.size = r.u64();
        t.modified = static_cast<std::int64_t>(r.u64());
        t.indexed = r.u8() != 0;
        t.start = r.u32();
        t.frames = r.u32();
        t.tags.title = r.optionalText();
        t.tags.artist = r.optionalText();
        const std::uint32_t genres = r.u32();
        for (std::uint32_t g = 0; g < genres && r.ok(); ++g) t.tags.genres.push_back(r.text());
        tracks.push_back(std::move(t));
    }
    return r.ok();
}

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }
std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Least significant digit first, 11 bits a pass, by bits from...to − 1.
void radixSort(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch, int from, int to) {
    scratch.resize(values.size());
    // Passes as even as the bits allow: 17 bits go in 9 and 8, not 11 and 6.
    const int passes = std::max(1, (to - from + 10) / 11);
    const int digit = (to - from + passes - 1) / passes;
    for (int shift = from; shift < to; shift += digit) {
        std::uint32_t counts[2048] = {};
        const std::uint64_t mask = (1u << digit) - 1;
        for (std::uint64_t v : values) ++counts[(v >> shift) & mask];
        std::uint32_t sum = 0;
        for (auto& c : counts) {
            const std::uint32_t n = c;
            c = sum;
            sum += n;
        }
        for (std::uint64_t v : values) scratch[counts[(v >> shift) & mask]++] = v;
        values.swap(scratch);
    }
}

// log10 of P(X ≥ k) for X Poisson with mean lambda.
double log10PoissonTail(double lambda, std::uint32_t k) {
    if (k == 0 || lambda >= k) return 0;
    lambda = std::max(lambda, 1e-9);
    // ln k! of the counts every track has, once.
    static const auto logFactorials = [] {
        std::array<double, 256> table{};
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::lgamma(static_cast<double>(i) + 1.0);
        return table;
    }();
    // The first term and the ratio series after it, which converges since lambda < k.
    const double first =
        -lambda + k * std::log(lambda) - (k < logFactorials.size() ? logFactorials[k] : std::lgamma(k + 1.0));
    double sum = 1, term = 1;
    for (std::uint32_t j = k + 1; j < k + 200; ++j) {
        term *= lambda / j;
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return std::min(0.0, (first + std::log(sum)) / std::log(10.0));
}

void buildTimeline(const std::vector<CatalogueTrack>& tracks,
                   std::vector<std::pair<std::uint32_t, std::size_t>>& timeline, double& searchSpace) {
    timeline.clear();
    searchSpace = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].indexed && tracks[i].frames > 0) {
            timeline.emplace_back(tracks[i].start, i);
            searchSpace += tracks[i].frames + double{CatalogueIndex::kMaximumQueryFrames};
        }
    std::sort(timeline.begin(), timeline.end());
}

}  // namespace

struct CatalogueIndex::Storage {
    std::vector<std::uint64_t> blockBytes;
    std::vector<std::uint64_t> blockStarts;
    std::vector<std::uint8_t> data;
    // Indexed tracks as (start, track), by start.
    std::vector<std::pair<std::uint32_t, std::size_t>> timeline;
    void* mapping = nullptr;
    std::size_t mappingSize = 0;

    ~Storage() {
        if (mapping) ::munmap(mapping, mappingSize);
    }
};

CatalogueIndex::CatalogueIndex(std::filesystem::path folder)
    : folder_(std::move(folder)), storage_(std::make_unique<Storage>()) {
    storage_->blockBytes.assign(kBlocks + 1, 0);
    storage_->blockStarts.assign(kBlocks + 1, 0);
    blockBytes_ = storage_->blockBytes.data();
    blockStarts_ = storage_->blockStarts.data();
    byteSize_ = kHeaderBytes + kTableBytes;
}

CatalogueIndex::~CatalogueIndex() = default;

std::shared_ptr<const CatalogueIndex> CatalogueIndex::load(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderBytes)) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return nullptr;

    auto index = std::shared_ptr<CatalogueIndex>(new CatalogueIndex());
    index->storage_->mapping = mapping;
    index->storage_->mappingSize = size;
    index->storage_->blockBytes.clear();
    index->storage_->blockStarts.clear();

    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
        header.blockBits != kBlockBits || header.metadataBytes > size - kHeaderBytes)
        return nullptr;
    if (header.tablesOffset != align8(kHeaderBytes + header.metadataBytes) ||
        header.dataOffset != header.tablesOffset + kTableBytes || header.dataOffset > size ||
        header.dataBytes != size - header.dataOffset)
        return nullptr;

    Reader reader(bytes + kHeaderBytes, header.metadataBytes);
    if (!readMetadata(reader, index->folder_, index->tracks_)) return nullptr;

    index->blockBytes_ = reinterpret_cast<const std::uint64_t*>(bytes + header.tablesOffset);
    index->blockStarts_ = index->blockBytes_ + kBlocks + 1;
    index->data_ = bytes + header.dataOffset;
    index->postingCount_ = header.postingCount;
    index->byteSize_ = size;
    // A damaged table would send lookups out of the file.
    if (index->blockBytes_[0] != 0 || index->blockStarts_[0] != 0) return nullptr;
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        const std::uint64_t start = index->blockStarts_[b], next = index->blockStarts_[b + 1];
        if (next < start || next > header.postingCount || index->blockBytes_[b + 1] < index->blockBytes_[b] ||
            index->blockBytes_[b + 1] - index->blockBytes_[b] != align4((next - start) * 5))
            return nullptr;
    }
    if (index->blockStarts_[kBlocks] != header.postingCount || index->blockBytes_[kBlocks] != header.dataBytes)
        return nullptr;
    for (const auto& track : index->tracks_)
        if (track.indexed && static_cast<std::uint64_t>(track.start) + track.frames > kTimelineLimit) return nullptr;
    buildTimeline(index->tracks_, index->storage_->timeline, index->searchSpace_);
    return index;
}

std::size_t CatalogueIndex::indexedTrackCount() const {
    return static_cast<std::size_t>(
        std::count_if(tracks_.begin(), tracks_.end(), [](const CatalogueTrack& t) { return t.indexed; }));
}

std::span<const std::uint32_t> CatalogueIndex::postings(std::uint32_t hash) const {
    hash &= (1u << kHashBits) - 1;
    const std::uint32_t block = hash >> kBlockBits;
    const std::uint64_t count = blockStarts_[block + 1] - blockStarts_[block];
    if (count == 0) return {};
    const auto* frames = reinterpret_cast<const std::uint32_t*>(data_ + blockBytes_[block]);
    const auto* lows = reinterpret_cast<const std::uint8_t*>(frames + count);
    const auto low = static_cast<std::uint8_t>(hash & 0xFF);
    // Low bytes spread about evenly over a block: start where this one
    // would be and widen the step until both ends are passed, so that a
    // lookup reads a few cache lines instead of a binary search's dozen.
    const std::uint8_t* end = lows + count;
    const std::uint8_t* guess = lows + std::min<std::uint64_t>(count - 1, count * low / 256);
    const std::uint8_t *from = guess, *to = guess;
    for (std::uint64_t step = 8; from > lows && *from >= low; step *= 2)
        from = static_cast<std::uint64_t>(from - lows) > step ? from - step : lows;
    for (std::uint64_t step = 8; to < end && *to <= low; step *= 2)
        to = static_cast<std::uint64_t>(end - to) > step ? to + step : end;
    const std::uint8_t* first = std::lower_bound(from, to, low);
    const std::uint8_t* last = std::upper_bound(first, to, low);
    return {frames + (first - lows), static_cast<std::size_t>(last - first)};
}

std::uint32_t CatalogueIndex::commonHashCap() const {
    const std::uint64_t average = postingCount_ >> kHashBits;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinimumCommonHashCap, kCommonHashFactor * average));
}

std::uint64_t CatalogueIndex::byteSize() const { return byteSize_; }

std::optional<CatalogueMatch> CatalogueIndex::bestTrack(const std::vector<Landmark>& landmarks, double speed,
                                                        std::size_t speedsTried) const {
    const auto& timeline = storage_->timeline;
    if (postingCount_ == 0 || timeline.empty()) return std::nullopt;
    const std::uint32_t cap = commonHashCap();
    // Each hit is the timeline frame at which the query would start, and the
    // query frame that says so. The landmarks of one anchor that meet the
    // landmarks of one reference anchor say it once: they are one piece of
    // evidence, and counting each would make chance look like a match.
    struct Found {
        const std::uint32_t* next;
        const std::uint32_t* end;
        std::uint32_t queryFrame;
    };
    std::vector<Found> found;
    std::size_t total = 0;
    std::uint32_t span = 1;
    for (const Landmark& landmark : landmarks) {
        if (landmark.frame >= kMaximumQueryFrames) continue;
        const auto frames = postings(landmark.hash);
        if (frames.empty() || frames.size() > cap) continue;
        found.push_back(Found{frames.data(), frames.data() + frames.size(), landmark.frame});
        total += frames.size();
        span = std::max<std::uint32_t>(span, landmark.frame + 1u);
    }
    if (total == 0) return std::nullopt;

    // The timeline is taken a stretch of whole tracks at a time: a track's
    // postings lie within its own frames and each hash's postings are in
    // timeline order, so each stretch's hits are gathered by moving on
    // through every posting list, and sorted and counted while they fit in
    // the cache. Hits out of order (a damaged index) fall outside every
    // track and count for none.
    const std::size_t stretches = std::clamp<std::size_t>(total / kStretchHits, 1, timeline.size());
    const double windows = std::max(1.0, searchSpace_ * static_cast<double>(std::max<std::size_t>(1, speedsTried)));
    const double penalty = std::log10(windows);
    std::optional<CatalogueMatch> best;
    std::uint32_t runnerUp = 0;
    std::size_t runnerUpTrack = 0;
    std::vector<std::uint64_t> keyed, scratch;
    std::vector<std::uint32_t> hits;
    std::vector<std::uint16_t> hitFrames;
    for (std::size_t stretch = 0; stretch < stretches; ++stretch) {
        const std::size_t firstEntry = stretch * timeline.size() / stretches;
        const std::size_t lastEntry = (stretch + 1) * timeline.size() / stretches;
        const std::uint32_t until = lastEntry < timeline.size() ? timeline[lastEntry].first : UINT32_MAX;
        keyed.clear();
        std::uint32_t lowest = UINT32_MAX, highest = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Each list's next postings are a cache miss of their own: asked
            // for a few lists ahead, they arrive while the lists before them
            // are read.
            if (i + kPrefetchLists < found.size()) __builtin_prefetch(found[i + kPrefetchLists].next);
            Found& f = found[i];
            for (; f.next != f.end && (*f.next < until || stretch + 1 == stretches); ++f.next) {
                const std::uint32_t offset = *f.next - f.queryFrame;
                lowest = std::min(lowest, offset);
                highest = std::max(highest, offset);
                keyed.push_back(std::uint64_t{offset} << kQueryFrameBits | f.queryFrame);
            }
        }
        if (keyed.empty()) continue;
        // By offset only; the few hits of one offset are checked for
        // repeated query frames among themselves.
        for (std::uint64_t& key : keyed) key -= std::uint64_t{lowest} << kQueryFrameBits;
        radixSort(keyed, scratch, kQueryFrameBits, kQueryFrameBits + std::bit_width(highest - lowest));
        hits.clear();
        hitFrames.clear();
        for (std::size_t i = 0, run = 0; i < keyed.size(); ++i) {
            const auto offset = static_cast<std::uint32_t>(keyed[i] >> kQueryFrameBits);
            if (i > 0 && offset != static_cast<std::uint32_t>(keyed[i - 1] >> kQueryFrameBits)) run = i;
            bool repeated = false;
            for (std::size_t j = run; j < i && !repeated; ++j) repeated = keyed[j] == keyed[i];
            if (repeated) continue;
            hits.push_back(offset + lowest);
            hitFrames.push_back(static_cast<std::uint16_t>(keyed[i] & ((1u << kQueryFrameBits) - 1)));
        }

        // Track by track along the stretch: each one's hits, its best window
        // of aligned hits, and how likely its background makes that window.
        std::size_t at = 0, entry = firstEntry;
        while (at < hits.size() && entry < lastEntry) {
            const CatalogueTrack& track = tracks_[timeline[entry].second];
            // Offsets a query can start at and still lie in the track.
            const std::int64_t from = std::int64_t{track.start} - kMaximumQueryFrames;
            const std::int64_t to = std::int64_t{track.start} + track.frames;
            if (hits[at] >= to) {
                ++entry;
                continue;
            }
            if (hits[at] < from) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < hits.size() && hits[end] < to) ++end;
            std::uint32_t count = 0;
            std::uint32_t where = hits[at];
            for (std::size_t i = at, j = at; i < end; ++i) {
                while (j < end && hits[j] < hits[i] + kAlignmentWindow) ++j;
                if (j - i > count) {
                    count = static_cast<std::uint32_t>(j - i);
                    where = hits[i] + 1;
                }
            }
            const double lambda = static_cast<double>(end - at) * kAlignmentWindow / static_cast<double>(to - from);
            const double significance = -log10PoissonTail(lambda, count) - penalty;
            const std::size_t index = timeline[entry].second;
            if (!best || significance > best->significance) {
                if (best && best->alignedHashes > runnerUp) {
                    runnerUp = best->alignedHashes;
                    runnerUpTrack = best->track;
                }
                best = CatalogueMatch{index, count,       0, 0, static_cast<std::int64_t>(where) - track.start,
                                      speed, significance};
                // Which parts of the query the aligned hits come from, and the
                // best window of the track at any other offset.
                std::uint32_t parts = 0, elsewhere = 0, elsewhereAt = where;
                for (std::size_t i = at, j = at; i < end; ++i) {
                    if (hits[i] + 1 >= where && hits[i] <= where + 1)
                        parts |= 1u << (hitFrames[i] * kSpreadParts / span);
                    while (j < end && hits[j] < hits[i] + kAlignmentWindow) ++j;
                    // Clear of the match and of what a speed a little off
                    // smears around it.
                    if ((hits[i] + kAlignmentWindow + kSmear <= where || hits[i] >= where + kSmear) &&
                        j - i > elsewhere) {
                        elsewhere = static_cast<std::uint32_t>(j - i);
                        elsewhereAt = hits[i] + 1;
                    }
                }
                best->spreadParts = static_cast<std::uint32_t>(std::popcount(parts));
                best->elsewhere = elsewhere;
                best->elsewhereOffsetFrames = static_cast<std::int64_t>(elsewhereAt) - track.start;
            } else if (count > runnerUp) {
                runnerUp = count;
                runnerUpTrack = index;
            }
            at = end;
            ++entry;
        }
    }
    if (best) {
        best->runnerUp = runnerUp;
        best->runnerUpTrack = runnerUpTrack;
    }
    return best;
}

std::optional<CatalogueMatch> CatalogueIndex::bestTrack(const Signature& query) const {
    const std::size_t speeds = query.peaks.empty() ? 1 : std::size(kQuerySpeeds);
    // The rarest quarter of the landmarks that have postings: they bring a
    // fraction of the hits but as many of a true match's, so a clear match
    // is found at a fraction of the cost. Only when none is decisive does
    // every landmark count.
    auto rarePass = [&](const std::vector<Landmark>& landmarks, std::size_t s) -> std::optional<CatalogueMatch> {
        std::vector<std::pair<std::size_t, const Landmark*>> counted;
        for (const Landmark& landmark : landmarks)
            if (landmark.frame < kMaximumQueryFrames)
                if (const std::size_t n = postings(landmark.hash).size(); n > 0) counted.emplace_back(n, &landmark);
        const std::size_t keep = counted.size() / kRareFraction;
        if (keep == 0) return std::nullopt;
        std::nth_element(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(keep), counted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Landmark> rare;
        for (std::size_t i = 0; i < keep; ++i) rare.push_back(*counted[i].second);
        // Their frames in order, as the full list has them.
        std::sort(rare.begin(), rare.end(), [](const Landmark& a, const Landmark& b) { return a.frame < b.frame; });
        return bestTrack(rare, kQuerySpeeds[s], 2 * speeds);
    };
    std::optional<CatalogueMatch> best;
    auto consider = [&](const std::optional<CatalogueMatch>& found) {
        if (found && (!best || found->significance > best->significance)) best = found;
        return best && best->significance >= kDecisiveSignificance;
    };
    // Most queries play at their own speed, which comes first and alone.
    if (consider(rarePass(query.landmarks, 0)) || speeds == 1) {
        if (best && best->significance >= kDecisiveSignificance) return best;
        consider(bestTrack(query.landmarks, 1, 2));
        return best;
    }
    // The other speeds side by side, each pass on a thread of its own: they
    // share nothing but the mapped index.
    std::vector<std::vector<Landmark>> atSpeed(speeds);
    atSpeed[0] = query.landmarks;
    std::vector<std::optional<CatalogueMatch>> found(speeds);
    auto sideBySide = [&](std::size_t from, const std::function<void(std::size_t)>& pass) {
        std::vector<std::thread> threads;
        for (std::size_t s = from; s < speeds; ++s) threads.emplace_back(pass, s);
        for (auto& thread : threads) thread.join();
        bool decisive = false;
        for (std::size_t s = from; s < speeds; ++s) decisive = consider(found[s]) || decisive;
        return decisive;
    };
    if (sideBySide(1, [&](std::size_t s) {
            atSpeed[s] = landmarksAtSpeed(query, kQuerySpeeds[s]);
            found[s] = rarePass(atSpeed[s], s);
        }))
        return best;
    sideBySide(0, [&](std::size_t s) { found[s] = bestTrack(atSpeed[s], kQuerySpeeds[s], 2 * speeds); });
    return best;
}

bool isAcceptedMatch(const CatalogueMatch& match, double querySeconds) {
    if (querySeconds < kLongQuerySeconds) return match.significance >= kShortQuerySignificance;
    return match.significance >= kMinimumSignificance &&
           (match.significance >= kSelfEvidentSignificance ||
            match.alignedHashes >= kSelfContrast * static_cast<double>(match.elsewhere));
}

std::optional<CatalogueMatch> CatalogueIndex::match(const Signature& query) const {
    auto best = bestTrack(query);
    if (!best || best->significance < kHeardSignificance) return std::nullopt;
    // The track's own audio says yes or no where it can be heard; else the
    // rules of isAcceptedMatch.
    enum Verdict { kRejected, kAccepted, kRefuted };
    auto judge = [&](const CatalogueMatch& candidate) {
        const Hearing hearing = hearCandidate(query, candidate, tracks_[candidate.track]);
        // A handful of agreeing peaks waives the surcharges, not the minimum.
        if (confirms(hearing) &&
            (hearing.audible >= kMinimumAudiblePeaks || candidate.significance >= kMinimumSignificance))
            return kAccepted;
        if (candidate.significance < kMinimumSignificance) return kRejected;
        if (refutes(hearing)) return kRefuted;
        return isAcceptedMatch(candidate, query.duration) ? kAccepted : kRejected;
    };
    const Verdict verdict = judge(*best);
    if (verdict == kAccepted) return best;
    if (best->significance < kMinimumSignificance) return std::nullopt;
    // A decisive look at the rare landmarks alone has too few hits to stand
    // out of its own track: every landmark at that speed says whether it does.
    const std::size_t speeds = query.peaks.empty() ? 1 : std::size(kQuerySpeeds);
    const auto full =
        bestTrack(best->speed == 1 ? query.landmarks : landmarksAtSpeed(query, best->speed), best->speed, 2 * speeds);
    if (!full || full->significance < kMinimumSignificance) return std::nullopt;
    // At the same place the audio would say the same.
    const bool samePlace = full->track == best->track && std::abs(full->offsetFrames - best->offsetFrames) <= 20 &&
                           std::abs(full->speed - best->speed) < 0.006;
    if (samePlace) return verdict != kRefuted && isAcceptedMatch(*full, query.duration) ? full : std::nullopt;
    return judge(*full) == kAccepted ? full : std::nullopt;
}

// MARK: Building

CatalogueIndexBuilder::CatalogueIndexBuilder(std::filesystem::path folder, std::shared_ptr<const CatalogueIndex> base,
                                             const std::function<bool(const CatalogueTrack&)>& keep)
    : folder_(std::move(folder)), base_(std::move(base)), buckets_(CatalogueIndex::kBlocks) {
    if (!base_) return;
    const auto& tracks = base_->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const CatalogueTrack& track = tracks[i];
        if (keep(track))
            keptBase_.push_back(i);
        else if (track.indexed && track.frames > 0)
            dropped_.emplace_back(track.start, track.start + track.frames);
        if (track.indexed)
            nextStart_ = std::max<std::uint64_t>(nextStart_,
                                                 std::uint64_t{track.start} + track.frames + CatalogueIndex::kTrackGap);
    }
    std::sort(dropped_.begin(), dropped_.end());
}

bool CatalogueIndexBuilder::fits(std::uint32_t frames) const {
    return nextStart_ + frames + CatalogueIndex::kTrackGap <= kTimelineLimit;
}

void CatalogueIndexBuilder::add(CatalogueTrack track, std::uint32_t frames, const std::vector<Landmark>& landmarks) {
    if (!fits(frames)) throw PlatformError(kSignatureErrorDomain, 4, _("The music catalogue index is full."));
    track.indexed = true;
    track.start = static_cast<std::uint32_t>(nextStart_);
    track.frames = frames;
    for (const Landmark& landmark : landmarks) {
        if (landmark.frame >= frames) continue;
        const std::uint32_t hash = landmark.hash & ((1u << kHashBits) - 1);
        buckets_[hash >> CatalogueIndex::kBlockBits].push_back(std::uint64_t{hash & 0xFFu} << 32 |
                                                               (track.start + landmark.frame));
        ++newPostings_;
    }
    nextStart_ += std::uint64_t{frames} + CatalogueIndex::kTrackGap;
    added_.push_back(std::move(track));
}

void CatalogueIndexBuilder::addFailed(CatalogueTrack track) {
    track.indexed = false;
    track.start = 0;
    track.frames = 0;
    added_.push_back(std::move(track));
}

std::vector<CatalogueTrack> CatalogueIndexBuilder::tracks() const {
    std::vector<CatalogueTrack> tracks;
    if (base_)
        for (std::size_t i : keptBase_) tracks.push_back(base_->tracks()[i]);
    tracks.insert(tracks.end(), added_.begin(), added_.end());
    return tracks;
}

void CatalogueIndexBuilder::emit(const std::function<void(const void*, std::size_t)>& sink,
                                 std::vector<std::uint64_t>& blockBytes,
                                 std::vector<std::uint64_t>& blockStarts) const {
    blockBytes.assign(CatalogueIndex::kBlocks + 1, 0);
    blockStarts.assign(CatalogueIndex::kBlocks + 1, 0);
    auto kept = [&](std::uint32_t frame) {
        if (dropped_.empty()) return true;
        auto it = std::upper_bound(dropped_.begin(), dropped_.end(), std::make_pair(frame, UINT32_MAX));
        return it == dropped_.begin() || frame >= std::prev(it)->second;
    };
    std::vector<std::uint32_t> frames;
    std::vector<std::uint8_t> lows;
    std::uint64_t bytes = 0, postings = 0;
    for (std::uint32_t block = 0; block < CatalogueIndex::kBlocks; ++block) {
        // A counting sort by low byte of the base's kept postings and the new
        // ones; the base's come first within a hash.
        std::uint64_t counts[257] = {};
        std::span<const std::uint32_t> baseFrames;
        std::span<const std::uint8_t> baseLows;
        if (base_) {
            const std::uint64_t n = base_->blockStarts_[block + 1] - base_->blockStarts_[block];
            const auto* f = reinterpret_cast<const std::uint32_t*>(base_->data_ + base_->blockBytes_[block]);
            baseFrames = {f, static_cast<std::size_t>(n)};
            baseLows = {reinterpret_cast<const std::uint8_t*>(f + n), static_cast<std::size_t>(n)};
        }
        const auto& bucket = buckets_[block];
        for (std::size_t i = 0; i < baseFrames.size(); ++i)
            if (kept(baseFrames[i])) ++counts[baseLows[i] + 1];
        for (std::uint64_t v : bucket) ++counts[(v >> 32) + 1];
        for (int i = 0; i < 256; ++i) counts[i + 1] += counts[i];
        const std::uint64_t n = counts[256];
        frames.resize(n);
        lows.resize(align4(n * 5) - n * 4);
        std::fill(lows.begin(), lows.end(), 0);
        for (std::size_t i = 0; i < baseFrames.size(); ++i)
            if (kept(baseFrames[i])) {
                const std::uint64_t to = counts[baseLows[i]]++;
                frames[to] = baseFrames[i];
                lows[to] = baseLows[i];
            }
        for (std::uint64_t v : bucket) {
            const auto low = static_cast<std::uint8_t>(v >> 32);
            const std::uint64_t to = counts[low]++;
            frames[to] = static_cast<std::uint32_t>(v);
            lows[to] = low;
        }
        sink(frames.data(), n * 4);
        sink(lows.data(), lows.size());
        bytes += n * 4 + lows.size();
        postings += n;
        blockBytes[block + 1] = bytes;
        blockStarts[block + 1] = postings;
    }
}

std::shared_ptr<const CatalogueIndex> CatalogueIndexBuilder::build() const {
    auto index = std::shared_ptr<CatalogueIndex>(new CatalogueIndex(folder_));
    auto& storage = *index->storage_;
    emit(
        [&](const void* data, std::size_t size) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            storage.data.insert(storage.data.end(), p, p + size);
        },
        storage.blockBytes, storage.blockStarts);
    index->blockBytes_ = storage.blockBytes.data();
    index->blockStarts_ = storage.blockStarts.data();
    index->data_ = storage.data.data();
    index->postingCount_ = storage.blockStarts.back();
    index->tracks_ = tracks();
    index->byteSize_ =
        align8(kHeaderBytes + metadata(index->folder_, index->tracks_).size()) + kTableBytes + storage.data.size();
    buildTimeline(index->tracks_, storage.timeline, index->searchSpace_);
    return index;
}

std::shared_ptr<const CatalogueIndex> CatalogueIndexBuilder::write(const std::filesystem::path& file) const {
    const std::vector<CatalogueTrack> trackList = tracks();
    const std::vector<std::uint8_t> meta = metadata(folder_, trackList);
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    header.blockBits = CatalogueIndex::kBlockBits;
    header.metadataBytes = meta.size();
    header.tablesOffset = align8(kHeaderBytes + meta.size());
    header.dataOffset = header.tablesOffset + kTableBytes;

    const auto temporary = file.parent_path() / (file.filename().string() + "." + newUUID() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwFileError(errno, _("Could not create"), temporary.string());
    auto failWith = [&](int err, const char* action) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throwFileError(err, action, temporary.string());
    };
    auto writeAt = [&](const void* data, std::size_t size, std::uint64_t offset) {
        if (const int err = pwriteAll(fd, data, size, offset)) failWith(err, _("Could not write"));
    };

    // The blocks go out front to back in chunks. Merging fills the next chunk
    // while a writer thread hands the last one to the disk and waits for the
    // one before it, so that writing runs at the disk's pace (or the merge's,
    // whichever is slower) instead of the two taking turns, and memory holds
    // a few chunks instead of the whole file.
    ChunkWriter writer(fd, header.dataOffset);
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kWriteChunk);
    std::vector<std::uint64_t> blockBytes, blockStarts;
    emit(
        [&](const void* data, std::size_t size) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            while (size > 0) {
                const std::size_t n = std::min(size, kWriteChunk - buffer.size());
                buffer.insert(buffer.end(), p, p + n);
                p += n;
                size -= n;
                if (buffer.size() == kWriteChunk) {
                    if (!writer.push(std::move(buffer))) break;
                    buffer = {};
                    buffer.reserve(kWriteChunk);
                }
            }
        },
        blockBytes, blockStarts);
    writer.push(std::move(buffer));
    if (const int err = writer.finish()) failWith(err, _("Could not write"));
    header.postingCount = blockStarts.back();
    header.dataBytes = blockBytes.back();
    writeAt(&header, sizeof header, 0);
    writeAt(meta.data(), meta.size(), kHeaderBytes);
    writeAt(blockBytes.data(), blockBytes.size() * 8, header.tablesOffset);
    writeAt(blockStarts.data(), blockStarts.size() * 8, header.tablesOffset + (CatalogueIndex::kBlocks + 1) * 8ull);
    if (::fdatasync(fd) != 0) failWith(errno, _("Could not write"));
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throwFileError(err, _("Could not write"), temporary.string());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throwFileError(err, _("Could not save"), file.string());
    }
    auto loaded = CatalogueIndex::load(file);
    if (!loaded) throw PlatformError(kSignatureErrorDomain, 5, _("The music catalogue index could not be read back."));
    return loaded;
}

}  // namespace karvona
