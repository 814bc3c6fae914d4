#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identify/audio_decoder.h"
#include "identify/fingerprint.h"

namespace karvona {

// One music file of the catalogue folder as it was when indexed.
struct CatalogueTrack {
    std::string path;
    std::uint64_t size = 0;
    // Modification time, nanoseconds since 1970.
    std::int64_t modified = 0;
    // False when the file could not be decoded; it is tried again only once
    // its size or time changes.
    bool indexed = false;
    // Its frames occupy [start, start + frames) of the index's one timeline.
    std::uint32_t start = 0;
    std::uint32_t frames = 0;
    MusicTags tags;

    bool sameFile(const CatalogueTrack& other) const {
        return path == other.path && size == other.size && modified == other.modified;
    }
};

struct CatalogueMatch {
    std::size_t track = 0;
    // Query landmarks whose posting agrees with the best offset within ±1 frame.
    std::uint32_t alignedHashes = 0;
    // The best such count of any other track.
    std::uint32_t runnerUp = 0;
    std::size_t runnerUpTrack = 0;
    // Where the query starts in the track, in fingerprint frames.
    std::int64_t offsetFrames = 0;
    // How much faster than the track the query played.
    double speed = 1;
    // −log10 of the chance that hits of the background (the query's hits in
    // this track spread evenly over it) line up this well anywhere in the
    // catalogue at any of the speeds tried; above 0 it beats chance.
    double significance = 0;
    // Of eight equal parts of the query, how many the aligned hits come from.
    std::uint32_t spreadParts = 0;
    // The most aligned hits of the same track at any offset away from this
    // one, and where the query starts there (a repeat of the music, say).
    std::uint32_t elsewhere = 0;
    std::int64_t elsewhereOffsetFrames = 0;
};

// When a match is accepted, as measured on music the accuracy suite's
// catalogue never holds: background hits cluster more than the even spread
// assumes, and music that shares a loop or a motif with a catalogue track
// (a game's soundtrack, say) lines up with it for seconds at a time, up to
// 10^-10.4 by chance there. A match needs kMinimumSignificance, or
// kHeardSignificance when the track's own audio confirms it (see
// hearCandidate); the track's audio can also refute it. Where the audio
// cannot tell, a short query needs more, and a long one also either
// to be beyond what such shared material reached or to stand out of its own
// track: that many times the aligned hits of the track at any other offset
// (a loop that lines up once lines up at its other repeats too). A match of
// the rare landmarks alone that falls short is looked at again with every
// landmark.
inline constexpr double kMinimumSignificance = 6;
// Where the track's audio bears a match out in kMinimumAudiblePeaks or more
// of its peaks, this much is enough.
inline constexpr double kHeardSignificance = 5;
inline constexpr double kShortQuerySignificance = 6.5;
inline constexpr double kLongQuerySeconds = 8;
inline constexpr double kSelfEvidentSignificance = 10.5;
inline constexpr double kSelfContrast = 1.75;
// A match this clear at the query's own speed needs no other speed.
inline constexpr double kDecisiveSignificance = 8;
// The speeds a query is tried at, its own first: their spacing keeps every
// speed change within ±3.5 % within the tolerance of one of them.
inline constexpr double kQuerySpeeds[] = {1.0, 0.988, 1.012, 0.976, 1.024, 0.964, 1.036};

// Whether a best track is taken as the music of a query of that many seconds
// when its track's audio cannot tell.
bool isAcceptedMatch(const CatalogueMatch& match, double querySeconds);

// The flat inverted index: for each 22-bit hash, the postings of the
// landmarks that carry it, each the anchor's frame on a timeline on which the
// tracks lie one after another with gaps. Postings are grouped in blocks of
// 256 hashes; a block holds its postings' frames (4 bytes each) and then the
// low bytes of their hashes (1 byte each), sorted by hash, padded to 4 bytes.
// Two tables of 64-bit numbers give each block's place and first posting.
class CatalogueIndex {
public:
    static constexpr int kBlockBits = 8;
    static constexpr std::uint32_t kBlocks = 1u << (kHashBits - kBlockBits);
    // The first track starts here, and tracks are this far apart, so that the
    // offsets of queries up to kMaximumQueryFrames long never overlap.
    static constexpr std::uint32_t kTrackGap = 2048;
    static constexpr std::uint32_t kMaximumQueryFrames = kTrackGap / 2;

    // An empty index of a folder.
    explicit CatalogueIndex(std::filesystem::path folder = {});
    ~CatalogueIndex();
    CatalogueIndex(const CatalogueIndex&) = delete;
    CatalogueIndex& operator=(const CatalogueIndex&) = delete;

    // The index file written by CatalogueIndexBuilder, mapped read-only;
    // nullptr when it is missing, damaged or of another version.
    static std::shared_ptr<const CatalogueIndex> load(const std::filesystem::path& file);

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<CatalogueTrack>& tracks() const { return tracks_; }
    std::size_t indexedTrackCount() const;
    std::uint64_t postingCount() const { return postingCount_; }
    // Frames of one hash, in no particular order.
    std::span<const std::uint32_t> postings(std::uint32_t hash) const;
    // Hashes with more postings than this are too common to tell tracks apart
    // and are skipped by matching.
    std::uint32_t commonHashCap() const;
    // Bytes of the index file (or its in-memory equivalent).
    std::uint64_t byteSize() const;

    // The most significant track over the speeds tried, if any has a hit.
    std::optional<CatalogueMatch> bestTrack(const Signature& query) const;
    // The best track of landmarks already at the catalogue's speed.
    std::optional<CatalogueMatch> bestTrack(const std::vector<Landmark>& landmarks, double speed,
                                            std::size_t speedsTried) const;
    // bestTrack when its track's audio (read from the track's file, when it
    // is still the one indexed) or else isAcceptedMatch says so.
    std::optional<CatalogueMatch> match(const Signature& query) const;

private:
    friend class CatalogueIndexBuilder;
    struct Storage;

    std::filesystem::path folder_;
    std::vector<CatalogueTrack> tracks_;
    std::uint64_t postingCount_ = 0;
    const std::uint64_t* blockBytes_ = nullptr;
    const std::uint64_t* blockStarts_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t byteSize_ = 0;
    // Offsets a query can start at, over all tracks.
    double searchSpace_ = 0;
    std::unique_ptr<Storage> storage_;
};

// Builds a new index from the tracks of an old one that are kept and new
// tracks with their landmarks. Kept tracks keep their place on the timeline.
class CatalogueIndexBuilder {
public:
    CatalogueIndexBuilder(std::filesystem::path folder, std::shared_ptr<const CatalogueIndex> base,
                          const std::function<bool(const CatalogueTrack&)>& keep);

    // Whether the timeline has room for a track of this many frames; when it
    // has not, the catalogue must be rebuilt without a base.
    bool fits(std::uint32_t frames) const;
    // Places the track on the timeline (start and frames are set here).
    void add(CatalogueTrack track, std::uint32_t frames, const std::vector<Landmark>& landmarks);
    // A file that could not be decoded.
    void addFailed(CatalogueTrack track);
    std::uint64_t newPostings() const { return newPostings_; }
    std::size_t newTracks() const { return added_.size(); }

    // The index in memory.
    std::shared_ptr<const CatalogueIndex> build() const;
    // Writes the index file atomically (a temporary file beside it, written
    // front to back, synced, then renamed) and returns it loaded from there.
    // Throws PlatformError.
    std::shared_ptr<const CatalogueIndex> write(const std::filesystem::path& file) const;

private:
    std::vector<CatalogueTrack> tracks() const;
    // Streams the blocks in order to sink(bytes, size); fills the two tables.
    void emit(const std::function<void(const void*, std::size_t)>& sink, std::vector<std::uint64_t>& blockBytes,
              std::vector<std::uint64_t>& blockStarts) const;

    std::filesystem::path folder_;
    std::shared_ptr<const CatalogueIndex> base_;
    std::vector<std::size_t> keptBase_;
    // Timeline ranges of the base's tracks that are dropped, sorted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped_;
    std::vector<CatalogueTrack> added_;
    // New postings by block, each its hash's low byte << 32 | frame.
    std::vector<std::vector<std::uint64_t>> buckets_;
    std::uint64_t newPostings_ = 0;
    std::uint64_t nextStart_ = CatalogueIndex::kTrackGap;
};

}  // namespace karvona
