#pragma once

#include <cstdint>
#include <optional>

#include "identify/catalogue_index.h"

namespace karvona {

// How a candidate track's own audio agrees with a query. The track is decoded
// around the place the landmarks put the query at, its spectral peaks taken
// as densely as the query's and laid over the query's at the speed and
// offset (refined finely near the landmarks' ones) where most of them meet.
// Then each track peak that should stand clear of the query's own level
// around it is looked for in the query's spectrum: music with noise over it
// still holds those peaks at their level or louder, while other music that
// shares a loop or a sound with the track lacks the rest of them.
struct AudioAgreement {
    // Query peaks within the decoded stretch, and those with a track peak
    // within a frame and a bin.
    std::uint32_t queryPeaks = 0;
    std::uint32_t matched = 0;
    // Track peaks under the query that, at the level difference of the met
    // peaks, should stand kAudibleDecibels above the query's median level
    // around them; and of those, the ones the query holds within
    // kPresentDecibels of that level.
    std::uint32_t audible = 0;
    std::uint32_t present = 0;
    // The query's peaks that stand kAudibleDecibels above its level around
    // them, and of those the ones the track holds within kPresentDecibels.
    std::uint32_t queryAudible = 0;
    std::uint32_t queryPresent = 0;
    double speed = 1;
    double offsetFrames = 0;
};

inline constexpr double kAudibleDecibels = 12;
inline constexpr double kPresentDecibels = 6;

// nullopt when the query keeps no spectrum, the track's file is not the one
// indexed (its size or time changed) or cannot be decoded there.
std::optional<AudioAgreement> compareWithTrackAudio(const Signature& query, const CatalogueMatch& candidate,
                                                    const CatalogueTrack& track);

// What a track's audio says of a candidate, looked at where the landmarks
// put it and, when that is not clear (music that repeats with changes), at
// its track's second-best place.
struct Hearing {
    bool heard = false;
    // One-sided 95 % bounds (Wilson) of the share of the track's audible
    // peaks present, and how many were audible; the same of the query's.
    double low = 0, high = 0;
    std::uint32_t audible = 0;
    double queryLow = 0, queryHigh = 0;
    std::uint32_t queryAudible = 0;
};
Hearing hearCandidate(const Signature& query, const CatalogueMatch& candidate, const CatalogueTrack& track);

// Chosen from the held-out music of the accuracy suite, whose best tracks at
// significance 5 or more reached a lower bound of 0.55 (its query side then
// under 0.5) and an upper bound of at most 0.71 (0.39 or less at 10.4),
// against true matches with a lower bound of 0.75 in their lowest
// percentile and upper bounds of 0.67 and more. A lower bound of 0.6 takes
// five peaks of five at least.
inline constexpr double kConfirmingPresence = 0.6;
inline constexpr double kQueryConfirmingPresence = 0.5;
inline constexpr double kRefutingPresence = 0.5;
inline constexpr std::uint32_t kMinimumAudiblePeaks = 8;

// The track's audio bears the candidate out: enough of its peaks are there,
// and the query's own clear peaks, where there are enough to tell, are not
// mostly missing from the track. Refutes it: of enough of the track's
// peaks too few are there, or of enough of the query's own clear peaks too
// few are in the track: another tune over a shared sound. Measured with
// more Debian soundtracks in the accuracy suite: the held-out music and
// sequences that the landmarks put at 10^6.5–10^10 had upper bounds of
// 0.12–0.49 there, true matches 0.40 at the lowest of 30,000 (three under
// 0.5).
bool confirms(const Hearing& hearing);
bool refutes(const Hearing& hearing);

}  // namespace karvona
