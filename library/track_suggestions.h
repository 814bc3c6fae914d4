#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json_helpers.h"
#include "library/silence_detection.h"

namespace karvona {

// A track the recording suggests, before the user has seen it.
struct SuggestedTrack {
    double start = 0;
    double end = 0;
    std::string name;
    // "title", "artist", "album" where the player named them.
    Json tags = Json::object();
    // A stored picture of the recording (artworkFileName), if any.
    std::optional<std::string> art;
};

struct SuggestionRules {
    // A boundary the player reported moves to a silence this close.
    double snapSeconds = 3;
    // Quiet stretches shorter than this are no silence (the default: all
    // that are given are), but for a boundary the player reported within
    // gapSeconds of one: songs in a playlist are often a second or less
    // apart, and the sound dropping before the mark is where a song ends.
    double minimumSilence = 0;
    double gapSeconds = 1;
    // Shorter stretches make no track.
    double minimumTrackSeconds = 0.5;
};

// The tracks of a recording of `duration` seconds: one per item the media
// player reported ("mediaMarks" of the document), each ending where the next
// begins or where playback stopped, its edges moved to the nearest silence
// within snapSeconds, or to a shorter quiet stretch within gapSeconds (a
// track begins where the quiet ends, the one before it ends where it began),
// and silence trimmed from both ends. A recording without items is split at
// its silences instead: one track per stretch of sound between them.
// Malformed marks are left out. `silences` are in order; those shorter than
// rules.minimumSilence count only next to a mark.
std::vector<SuggestedTrack> suggestTracks(double duration, const std::vector<TimeRange>& silences, const Json& marks,
                                          const SuggestionRules& rules = {});

// Whether the marks hold any item, so that suggestTracks follows them.
bool marksHoldItems(const Json& marks);

Json suggestedTrackJson(const SuggestedTrack& track);

// The one change of a document that applies suggested tracks (the "tracks"
// of a "suggest-tracks" reply), as the page's review applies them:
// well-formed tracks in order without overlaps, times to the millisecond,
// each anchored at its start (nudged until its key is new), named as
// suggested (else "Track <n>"), tagged with its number and, without a title
// of its own, its name, and its picture. {"settings" (the document's other
// settings kept), "trackNames", "trackTags", "trackArt"}.
Json suggestionChanges(const Json& suggestedTracks, const Json& document);
// What that change replaces, as the document holds it, to put it back.
Json suggestionUndo(const Json& document);

}  // namespace karvona
