/*
 * Turns quiet stretches and player marks into suggested tracks, and such a list into changes to a
 * recording's document. suggestTracks cuts at the silences when the marks hold no timed item;
 * otherwise item and stop marks set the boundaries, which move to nearby quiet. Either way the
 * candidates go through addTrimmed, which trims and filters them. suggestedTrackJson writes the
 * form that suggestionChanges reads back, and suggestionUndo copies the members those changes
 * cover, so it must see the document before they are applied.
 */
#include "library/track_suggestions.h"
#include "common/text.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include "library/artwork.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

struct Item {
    double at = 0;
    Json tags = Json::object();
    std::optional<std::string> art;
};

bool isItem(const Json& mark) { return mark.is_object() && stringMember(mark, "kind") == "item"; }

// Nothing for a missing, non-finite or negative time. Keeping NaN out matters because the results
// are sorted, and NaN would break the ordering.
std::optional<double> markTime(const Json& mark) {
    auto time = numberMember(mark, "time");
    if (!time || !std::isfinite(*time) || *time < 0) return std::nullopt;
    return time;
}

// How far t lies from the silence (0 inside it).
double distance(const TimeRange& silence, double t) {
    if (t < silence.start) return silence.start - t;
    if (t > silence.end) return t - silence.end;
    return 0;
}

// The quiet stretch nearest t: a silence within snapSeconds, or a shorter
// one within gapSeconds.
const TimeRange* nearestSilence(const std::vector<TimeRange>& quiet, double t, const SuggestionRules& rules) {
    const TimeRange* best = nullptr;
    for (const TimeRange& silence : quiet) {
        const bool isSilence = silence.end - silence.start >= rules.minimumSilence - 1e-9;
        // A stretch too short to be a silence never reaches farther than a real silence does, even
        // when gapSeconds is the larger setting.
        const double within = isSilence ? rules.snapSeconds : std::min(rules.gapSeconds, rules.snapSeconds);
        // The strict comparison keeps the first of two equally near stretches in list order.
        if (distance(silence, t) <= within && (!best || distance(silence, t) < distance(*best, t))) best = &silence;
    }
    return best;
}

// The silence that covers t, if any.
const TimeRange* silenceAt(const std::vector<TimeRange>& silences, double t) {
    for (const TimeRange& silence : silences)
        if (silence.start <= t && t <= silence.end) return &silence;
    return nullptr;
}

// A boundary between two tracks: where the earlier ends and the later begins.
struct Boundary {
    // The quiet between end and begin belongs to neither track; both are the same moment when no
    // quiet is near.
    double end;
    double begin;
};

// With a quiet stretch from 59.5 to 60.8 and a snapSeconds of at least 0.2, a mark at 61.0 ends
// the earlier track at 59.5 and begins the later one at 60.8.
Boundary snapped(const std::vector<TimeRange>& quiet, double t, const SuggestionRules& rules) {
    if (const TimeRange* silence = nearestSilence(quiet, t, rules)) return {silence->start, silence->end};
    return {t, t};
}

// Sound between a and b that silences do not cover, in seconds.
double soundBetween(const std::vector<TimeRange>& silences, double a, double b) {
    // The silences must not overlap, or the shared part would be subtracted twice. From 0 to 10
    // with silences 2 to 4 and 9 to 12, the result is 10 - 2 - 1 = 7.
    double sound = std::max(0.0, b - a);
    for (const TimeRange& silence : silences)
        sound -= std::max(0.0, std::min(b, silence.end) - std::max(a, silence.start));
    return sound;
}

// Moves an edge that lies in a silence to the side facing the track, then drops the track if it is
// too short or holds no sound. When one silence covers the whole track, the conditions on the
// opposite edge leave both edges in place, and the sound test drops it.
void addTrimmed(std::vector<SuggestedTrack>& tracks, SuggestedTrack track, const std::vector<TimeRange>& silences,
                const SuggestionRules& rules) {
    if (const TimeRange* silence = silenceAt(silences, track.start); silence && silence->end < track.end)
        track.start = silence->end;
    if (const TimeRange* silence = silenceAt(silences, track.end); silence && silence->start > track.start)
        track.end = silence->start;
    if (track.end - track.start < rules.minimumTrackSeconds - 1e-9) return;
    if (soundBetween(silences, track.start, track.end) <= 0) return;
    tracks.push_back(std::move(track));
}

// Makes a candidate of each gap between silences, so they must come in order and without overlap.
std::vector<SuggestedTrack> fromSilences(double duration, const std::vector<TimeRange>& silences,
                                         const SuggestionRules& rules) {
    std::vector<SuggestedTrack> tracks;
    double from = 0;
    auto add = [&](double to) {
        SuggestedTrack track;
        track.start = from;
        track.end = to;
        // The edges already lie on silence edges, so no silences are passed and only the filters
        // apply. A silence from time 0 gives a candidate of zero length, which is dropped here.
        addTrimmed(tracks, std::move(track), {}, rules);
    };
    for (const TimeRange& silence : silences) {
        add(std::min(silence.start, duration));
        from = silence.end;
    }
    add(duration);
    return tracks;
}

}  // namespace

bool marksHoldItems(const Json& marks) {
    return marks.is_array() &&
           std::any_of(marks.begin(), marks.end(), [](const Json& mark) { return isItem(mark) && markTime(mark); });
}

std::vector<SuggestedTrack> suggestTracks(double duration, const std::vector<TimeRange>& quiet, const Json& marks,
                                          const SuggestionRules& rules) {
    std::vector<SuggestedTrack> tracks;
    // Written as a negation so that a NaN duration also gives no tracks.
    if (!(duration > 0)) return tracks;
    // The silences proper; the shorter stretches only move marked boundaries.
    std::vector<TimeRange> silences;
    std::copy_if(quiet.begin(), quiet.end(), std::back_inserter(silences),
                 [&](const TimeRange& r) { return r.end - r.start >= rules.minimumSilence - 1e-9; });
    if (!marksHoldItems(marks)) {
        tracks = fromSilences(duration, silences, rules);
    } else {
        std::vector<Item> items;
        std::vector<double> stops;
        for (const Json& mark : marks) {
            auto time = markTime(mark);
            if (!time || *time >= duration) continue;
            if (stringMember(mark, "kind") == "stopped") stops.push_back(*time);
            if (!isItem(mark)) continue;
            Item item;
            item.at = *time;
            for (const char* key : {"title", "artist", "album"})
                if (auto value = stringMember(mark, key); value && !value->empty()) item.tags[key] = *value;
            if (auto art = stringMember(mark, "art"); art && isArtworkFileName(*art)) item.art = art;
            items.push_back(std::move(item));
        }
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
        std::sort(stops.begin(), stops.end());

        // An item reported at the very start was playing when the recording
        // began: it is no boundary to move. Sound long before the first item
        // is a track of its own, without a name from the player.
        const bool leadsIn = items.front().at <= rules.snapSeconds;
        std::vector<Boundary> boundaries;
        for (const Item& item : items) boundaries.push_back(snapped(quiet, item.at, rules));
        if (leadsIn) boundaries.front() = {0, 0};
        // These are the silences proper, so shorter quiet stretches count as sound in this test.
        if (!leadsIn && soundBetween(silences, 0, boundaries.front().end) >= 1.0) {
            SuggestedTrack lead;
            lead.end = boundaries.front().end;
            addTrimmed(tracks, std::move(lead), silences, rules);
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            SuggestedTrack track;
            track.start = boundaries[i].begin;
            track.end = i + 1 < items.size() ? boundaries[i + 1].end : duration;
            // A stop before the next item ends the track there.
            for (double stop : stops)
                if (stop > items[i].at && (i + 1 == items.size() || stop < items[i + 1].at)) {
                    // The stops are sorted, so this is the first one after the item. The minimum
                    // matters because snapping may already have moved the next item's boundary to
                    // before the stop.
                    track.end = std::min(track.end, snapped(quiet, stop, rules).end);
                    break;
                }
            track.tags = items[i].tags;
            track.art = items[i].art;
            if (auto title = stringMember(track.tags, "title")) track.name = *title;
            addTrimmed(tracks, std::move(track), silences, rules);
        }
    }
    // Numbered by place in the final list, named tracks included: an unnamed track after one named
    // track becomes number 2.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].name.empty()) tracks[i].name = formatText(_("Track %d"), i + 1);
    return tracks;
}

Json suggestedTrackJson(const SuggestedTrack& track) {
    // Milliseconds, as the page keeps track edges.
    auto ms = [](double t) { return std::round(t * 1000) / 1000; };
    Json json{{"start", ms(track.start)}, {"end", ms(track.end)}, {"name", track.name}, {"tags", track.tags}};
    if (track.art) json["art"] = *track.art;
    return json;
}

namespace {

// Halves go up, so 0.0625 becomes 0.063. A negative zero comes out as plain zero, which matters
// because formatTrackKey turns these values into member names.
double toMillisecond(double t) { return std::floor(t * 1000 + 0.5) / 1000 + 0.0; }

Json objectOr(const Json& document, const char* key) {
    const Json* member = objectMember(document, key);
    return member ? *member : Json::object();
}

// Non-empty strings only, as the page keeps tags.
Json compactTags(const Json& tags) {
    Json out = Json::object();
    if (!tags.is_object()) return out;
    for (const auto& [key, value] : tags.items())
        if (value.is_string() && !value.get<std::string>().empty()) out[key] = value;
    return out;
}

// A missing name or one of white space alone gives an empty string, which makes the caller fall
// back to a numbered name.
std::string trimmedName(const Json& track) {
    const std::string name = stringMember(track, "name").value_or("");
    const auto first = name.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Skips unusable entries, rounds and sorts the rest, removes overlaps and keys what is left by
// anchor. Other settings are carried over from the document, while names, tags and pictures are
// built anew from the suggestions alone.
Json suggestionChanges(const Json& suggestedTracks, const Json& document) {
    struct Item {
        double start, end;
        std::string name;
        Json tags;
        std::string art;
    };
    std::vector<Item> items;
    if (suggestedTracks.is_array())
        for (const Json& entry : suggestedTracks) {
            auto start = numberMember(entry, "start");
            auto end = numberMember(entry, "end");
            if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end) || !(*end > *start) || *start < 0)
                continue;
            Item item{toMillisecond(*start), toMillisecond(*end), trimmedName(entry), Json::object(), ""};
            // Counts the entries accepted so far in input order, before sorting and the removal of
            // overlaps.
            if (item.name.empty()) item.name = formatText(_("Track %d"), items.size() + 1);
            if (const Json* tags = objectMember(entry, "tags")) item.tags = compactTags(*tags);
            item.art = stringMember(entry, "art").value_or("");
            items.push_back(std::move(item));
        }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
    std::vector<Item> kept;
    // The earlier start wins, and only the last kept track is compared: of 0 to 10, 8 to 20 and 10
    // to 15, the second is dropped and the third stays. The tolerance lets tracks touch.
    for (Item& item : items)
        if (kept.empty() || item.start >= kept.back().end - 1e-9) kept.push_back(std::move(item));

    Json settings = objectOr(document, "settings");
    Json tracks = Json::array();
    Json names = Json::object(), trackTags = Json::object(), trackArt = Json::object();
    std::set<std::string> keys;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Keys must be unique, or one track would overwrite another's name and tags. Entries of
        // 5.0001 to 5.0002 and 5.0003 to 5.0004 both round to 5, so the second anchor moves on to
        // 5.001 while its start stays 5.
        double anchor = toMillisecond(std::max(0.0, kept[i].start));
        while (keys.count(formatTrackKey(anchor))) anchor = toMillisecond(anchor + 0.001);
        const std::string key = formatTrackKey(anchor);
        keys.insert(key);
        tracks.push_back(Json{{"anchor", anchor}, {"start", kept[i].start}, {"end", kept[i].end}});
        names[key] = kept[i].name;
        Json tags = kept[i].tags;
        // Replaces any number the suggestion carried, so numbers follow the kept order from 1.
        tags["trackNumber"] = std::to_string(i + 1);
        if (!tags.contains("title")) tags["title"] = kept[i].name;
        trackTags[key] = std::move(tags);
        if (!kept[i].art.empty()) trackArt[key] = kept[i].art;
    }
    settings["tracks"] = std::move(tracks);
    return Json{
        {"settings", std::move(settings)}, {"trackNames", names}, {"trackTags", trackTags}, {"trackArt", trackArt}};
}

// Returns the same four members as suggestionChanges, with an empty object for one the document
// lacks, so both results have the same shape.
Json suggestionUndo(const Json& document) {
    return Json{{"settings", objectOr(document, "settings")},
                {"trackNames", objectOr(document, "trackNames")},
                {"trackTags", objectOr(document, "trackTags")},
                {"trackArt", objectOr(document, "trackArt")}};
}

}  // namespace karvona
