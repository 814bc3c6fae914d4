#include "identify/catalogue_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/recorder_error.h"
#include "common/uuid.h"

namespace karvona {
namespace {

constexpr char kMagic[8] = {'K', 'V', 'C', 'A', 'T', 'I', 'X', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kHeaderBytes = 48;
// Keeps the timeline's offsets clear of 32-bit overflow.
constexpr std::uint64_t kTimelineLimit = 0xF0000000u;
constexpr std::uint32_t kMinimumCommonHashCap = 512;
constexpr std::uint32_t kCommonHashFactor = 32;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t blockBits;
    std::uint64_t postingCount;
    std::uint64_t metadataBytes;
    std::uint64_t postingsOffset;
    std::uint64_t reserved;
};
static_assert(sizeof(Header) == kHeaderBytes);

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

// Least significant digit first, 11 bits a pass.
void radixSort(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch) {
    scratch.resize(values.size());
    for (int shift = 0; shift < 32; shift += 11) {
        std::uint32_t counts[2048] = {};
        for (std::uint32_t v : values) ++counts[(v >> shift) & 2047];
        std::uint32_t sum = 0;
        for (auto& c : counts) {
            const std::uint32_t n = c;
            c = sum;
            sum += n;
        }
        for (std::uint32_t v : values) scratch[counts[(v >> shift) & 2047]++] = v;
        values.swap(scratch);
    }
}

}  // namespace

struct CatalogueIndex::Storage {
    std::vector<std::uint32_t> blockOffsets;
    std::vector<std::uint32_t> frames;
    std::vector<std::uint8_t> lowBytes;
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
    storage_->blockOffsets.assign(kBlocks + 1, 0);
    blockOffsets_ = storage_->blockOffsets.data();
    byteSize_ = kHeaderBytes + (kBlocks + 1) * 4;
}

CatalogueIndex::~CatalogueIndex() = default;

namespace {

void buildTimeline(const std::vector<CatalogueTrack>& tracks, std::vector<std::pair<std::uint32_t, std::size_t>>& timeline) {
    timeline.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].indexed && tracks[i].frames > 0) timeline.emplace_back(tracks[i].start, i);
    std::sort(timeline.begin(), timeline.end());
}

}  // namespace

std::shared_ptr<const CatalogueIndex> CatalogueIndex::load(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderBytes)) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return nullptr;

    auto index = std::shared_ptr<CatalogueIndex>(new CatalogueIndex());
    index->storage_->mapping = mapping;
    index->storage_->mappingSize = size;
    index->storage_->blockOffsets.clear();

    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
        header.blockBits != kBlockBits || header.metadataBytes > size - kHeaderBytes)
        return nullptr;
    const std::uint64_t n = header.postingCount;
    if (header.postingsOffset != align8(kHeaderBytes + header.metadataBytes) || n > size ||
        header.postingsOffset + (kBlocks + 1) * 4ull + n * 5 != size)
        return nullptr;

    Reader reader(bytes + kHeaderBytes, header.metadataBytes);
    if (!readMetadata(reader, index->folder_, index->tracks_)) return nullptr;

    const std::uint8_t* postings = bytes + header.postingsOffset;
    index->blockOffsets_ = reinterpret_cast<const std::uint32_t*>(postings);
    index->frames_ = index->blockOffsets_ + kBlocks + 1;
    index->lowBytes_ = reinterpret_cast<const std::uint8_t*>(index->frames_ + n);
    index->postingCount_ = n;
    index->byteSize_ = size;
    // A damaged offset table would send lookups out of the file.
    std::uint32_t previous = 0;
    for (std::uint32_t b = 0; b <= kBlocks; ++b) {
        if (index->blockOffsets_[b] < previous) return nullptr;
        previous = index->blockOffsets_[b];
    }
    if (previous != n) return nullptr;
    for (const auto& track : index->tracks_)
        if (track.indexed && static_cast<std::uint64_t>(track.start) + track.frames > kTimelineLimit) return nullptr;
    buildTimeline(index->tracks_, index->storage_->timeline);
    return index;
}

std::size_t CatalogueIndex::indexedTrackCount() const {
    return static_cast<std::size_t>(
        std::count_if(tracks_.begin(), tracks_.end(), [](const CatalogueTrack& t) { return t.indexed; }));
}

std::span<const std::uint32_t> CatalogueIndex::postings(std::uint32_t hash) const {
    hash &= (1u << kHashBits) - 1;
    const std::uint32_t block = hash >> kBlockBits;
    const std::uint32_t lo = blockOffsets_[block], hi = blockOffsets_[block + 1];
    if (lo == hi) return {};
    const auto low = static_cast<std::uint8_t>(hash & 0xFF);
    const std::uint8_t* first = std::lower_bound(lowBytes_ + lo, lowBytes_ + hi, low);
    const std::uint8_t* last = std::upper_bound(first, lowBytes_ + hi, low);
    return {frames_ + (first - lowBytes_), static_cast<std::size_t>(last - first)};
}

std::uint32_t CatalogueIndex::commonHashCap() const {
    const std::uint64_t average = postingCount_ >> kHashBits;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinimumCommonHashCap, kCommonHashFactor * average));
}

std::uint64_t CatalogueIndex::byteSize() const { return byteSize_; }

std::optional<CatalogueMatch> CatalogueIndex::bestTrack(const Signature& query) const {
    const auto& timeline = storage_->timeline;
    if (postingCount_ == 0 || timeline.empty()) return std::nullopt;
    const std::uint32_t cap = commonHashCap();
    // Each hit is the timeline frame at which the query would start.
    std::vector<std::uint32_t> hits;
    for (const Landmark& landmark : query.landmarks) {
        if (landmark.frame >= kMaximumQueryFrames) continue;
        const auto found = postings(landmark.hash);
        if (found.size() > cap) continue;
        for (std::uint32_t frame : found) hits.push_back(frame - landmark.frame);
    }
    if (hits.empty()) return std::nullopt;
    std::vector<std::uint32_t> scratch;
    radixSort(hits, scratch);

    auto trackAt = [&](std::uint32_t offset) -> std::optional<std::size_t> {
        auto it = std::upper_bound(timeline.begin(), timeline.end(), offset,
                                   [](std::uint32_t v, const auto& entry) { return v + kMaximumQueryFrames < entry.first; });
        // The last track starting at most kMaximumQueryFrames after the offset.
        if (it == timeline.begin()) return std::nullopt;
        --it;
        const CatalogueTrack& track = tracks_[it->second];
        if (offset >= track.start + track.frames) return std::nullopt;
        return it->second;
    };

    CatalogueMatch best;
    bool found = false;
    std::uint32_t second = 0;
    std::size_t secondTrack = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        while (j < hits.size() && hits[j] <= hits[i] + 2) ++j;
        const auto count = static_cast<std::uint32_t>(j - i);
        if (found && count <= second) continue;
        const auto track = trackAt(hits[i] + 1);
        if (!track) continue;
        const std::int64_t offset = static_cast<std::int64_t>(hits[i]) + 1 - tracks_[*track].start;
        if (!found) {
            best = CatalogueMatch{*track, count, 0, 0, offset};
            found = true;
        } else if (*track == best.track) {
            if (count > best.alignedHashes) {
                best.alignedHashes = count;
                best.offsetFrames = offset;
            }
        } else if (count > best.alignedHashes) {
            second = best.alignedHashes;
            secondTrack = best.track;
            best = CatalogueMatch{*track, count, 0, 0, offset};
        } else if (count > second) {
            second = count;
            secondTrack = *track;
        }
    }
    if (!found) return std::nullopt;
    best.runnerUp = second;
    best.runnerUpTrack = secondTrack;
    return best;
}

std::optional<CatalogueMatch> CatalogueIndex::match(const Signature& query) const {
    auto best = bestTrack(query);
    if (!best || best->alignedHashes < kMinimumAlignedHashes ||
        best->alignedHashes < kRunnerUpFactor * best->runnerUp)
        return std::nullopt;
    return best;
}

// MARK: Building

struct CatalogueIndexBuilder::Layout {
    std::vector<CatalogueTrack> tracks;
    std::uint64_t postings = 0;
};

CatalogueIndexBuilder::CatalogueIndexBuilder(std::filesystem::path folder, std::shared_ptr<const CatalogueIndex> base,
                                             const std::function<bool(const CatalogueTrack&)>& keep)
    : folder_(std::move(folder)), base_(std::move(base)) {
    if (!base_) return;
    const auto& tracks = base_->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const CatalogueTrack& track = tracks[i];
        if (keep(track))
            keptBase_.push_back(i);
        else if (track.indexed && track.frames > 0)
            dropped_.emplace_back(track.start, track.start + track.frames);
        if (track.indexed)
            nextStart_ = std::max<std::uint64_t>(nextStart_, std::uint64_t{track.start} + track.frames + CatalogueIndex::kTrackGap);
    }
    std::sort(dropped_.begin(), dropped_.end());
}

bool CatalogueIndexBuilder::fits(std::uint32_t frames) const {
    return nextStart_ + frames + CatalogueIndex::kTrackGap <= kTimelineLimit;
}

void CatalogueIndexBuilder::add(CatalogueTrack track, std::uint32_t frames, const std::vector<Landmark>& landmarks) {
    if (!fits(frames))
        throw PlatformError(kSignatureErrorDomain, 4, "The music catalogue index is full.");
    track.indexed = true;
    track.start = static_cast<std::uint32_t>(nextStart_);
    track.frames = frames;
    for (const Landmark& landmark : landmarks) {
        if (landmark.frame >= frames) continue;
        newHashes_.push_back(landmark.hash & ((1u << kHashBits) - 1));
        newFrames_.push_back(track.start + landmark.frame);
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

CatalogueIndexBuilder::Layout CatalogueIndexBuilder::layout() const {
    Layout layout;
    if (base_)
        for (std::size_t i : keptBase_) layout.tracks.push_back(base_->tracks()[i]);
    layout.tracks.insert(layout.tracks.end(), added_.begin(), added_.end());
    layout.postings = newHashes_.size();
    if (base_) {
        if (dropped_.empty()) {
            layout.postings += base_->postingCount();
        } else {
            for (std::uint64_t i = 0; i < base_->postingCount(); ++i) {
                const std::uint32_t frame = base_->frames_[i];
                auto it = std::upper_bound(dropped_.begin(), dropped_.end(), std::make_pair(frame, UINT32_MAX));
                if (it == dropped_.begin() || frame >= std::prev(it)->second) ++layout.postings;
            }
        }
    }
    return layout;
}

void CatalogueIndexBuilder::fill(const Layout& layout, std::uint32_t* blockOffsets, std::uint32_t* frames,
                                 std::uint8_t* lowBytes) const {
    constexpr std::uint32_t kHashes = 1u << kHashBits;
    std::vector<std::uint32_t> next(kHashes + 1, 0);
    auto keptFrame = [&](std::uint32_t frame) {
        if (dropped_.empty()) return true;
        auto it = std::upper_bound(dropped_.begin(), dropped_.end(), std::make_pair(frame, UINT32_MAX));
        return it == dropped_.begin() || frame >= std::prev(it)->second;
    };
    // Visits the base's kept postings in hash order.
    auto eachBase = [&](auto&& visit) {
        if (!base_) return;
        for (std::uint32_t block = 0; block < CatalogueIndex::kBlocks; ++block)
            for (std::uint32_t i = base_->blockOffsets_[block]; i < base_->blockOffsets_[block + 1]; ++i)
                if (keptFrame(base_->frames_[i]))
                    visit((block << CatalogueIndex::kBlockBits) | base_->lowBytes_[i], base_->frames_[i]);
    };
    eachBase([&](std::uint32_t hash, std::uint32_t) { ++next[hash]; });
    for (std::uint32_t hash : newHashes_) ++next[hash];
    std::uint32_t sum = 0;
    for (std::uint32_t h = 0; h < kHashes; ++h) {
        const std::uint32_t n = next[h];
        next[h] = sum;
        sum += n;
        if ((h & ((1u << CatalogueIndex::kBlockBits) - 1)) == 0) blockOffsets[h >> CatalogueIndex::kBlockBits] = next[h];
    }
    blockOffsets[CatalogueIndex::kBlocks] = sum;
    (void)layout;
    auto put = [&](std::uint32_t hash, std::uint32_t frame) {
        const std::uint32_t at = next[hash]++;
        frames[at] = frame;
        lowBytes[at] = static_cast<std::uint8_t>(hash & 0xFF);
    };
    eachBase(put);
    for (std::size_t i = 0; i < newHashes_.size(); ++i) put(newHashes_[i], newFrames_[i]);
}

std::shared_ptr<const CatalogueIndex> CatalogueIndexBuilder::build() const {
    Layout layout = this->layout();
    auto index = std::shared_ptr<CatalogueIndex>(new CatalogueIndex(folder_));
    auto& storage = *index->storage_;
    storage.blockOffsets.assign(CatalogueIndex::kBlocks + 1, 0);
    storage.frames.assign(layout.postings, 0);
    storage.lowBytes.assign(layout.postings, 0);
    fill(layout, storage.blockOffsets.data(), storage.frames.data(), storage.lowBytes.data());
    index->blockOffsets_ = storage.blockOffsets.data();
    index->frames_ = storage.frames.data();
    index->lowBytes_ = storage.lowBytes.data();
    index->postingCount_ = layout.postings;
    index->tracks_ = std::move(layout.tracks);
    index->byteSize_ = align8(kHeaderBytes + metadata(index->folder_, index->tracks_).size()) +
                       (CatalogueIndex::kBlocks + 1) * 4ull + layout.postings * 5;
    buildTimeline(index->tracks_, storage.timeline);
    return index;
}

std::shared_ptr<const CatalogueIndex> CatalogueIndexBuilder::write(const std::filesystem::path& file) const {
    Layout layout = this->layout();
    std::vector<std::uint8_t> meta = metadata(folder_, layout.tracks);
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    header.blockBits = CatalogueIndex::kBlockBits;
    header.postingCount = layout.postings;
    header.metadataBytes = meta.size();
    header.postingsOffset = align8(kHeaderBytes + meta.size());
    const std::uint64_t total = header.postingsOffset + (CatalogueIndex::kBlocks + 1) * 4ull + layout.postings * 5;

    const auto temporary = file.parent_path() / (file.filename().string() + "." + newUUID() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwFileError(errno, "Could not create", temporary.string());
    auto failWith = [&](int err, const char* action) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throwFileError(err, action, temporary.string());
    };
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) failWith(errno, "Could not write");
    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) failWith(errno, "Could not write");
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + kHeaderBytes, meta.data(), meta.size());
    auto* blockOffsets = reinterpret_cast<std::uint32_t*>(bytes + header.postingsOffset);
    auto* frames = blockOffsets + CatalogueIndex::kBlocks + 1;
    auto* lowBytes = reinterpret_cast<std::uint8_t*>(frames + layout.postings);
    fill(layout, blockOffsets, frames, lowBytes);
    const bool synced = ::msync(mapping, total, MS_SYNC) == 0;
    const int syncError = errno;
    ::munmap(mapping, total);
    if (!synced) failWith(syncError, "Could not write");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throwFileError(err, "Could not write", temporary.string());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throwFileError(err, "Could not save", file.string());
    }
    auto loaded = CatalogueIndex::load(file);
    if (!loaded) throw PlatformError(kSignatureErrorDomain, 5, "The music catalogue index could not be read back.");
    return loaded;
}

}  // namespace karvona
