/*
 * Turns player reports into a JSON list of timeline marks and reads the pictures that file: and
 * data: addresses hold. add() compares each report with the current item and the last playback
 * state at once, but the marks themselves change later, in the functions it hands to place().
 * Those run when the placement callback supplies a time, and they must run in the order they were
 * asked for, because a change to an item looks for the last item mark in the list. onChange is
 * called after each of them.
 */
#include "workspace/media_marks.h"

#include <cmath>

#include "common/base64.h"
#include "library/artwork.h"
#include "common/url.h"

namespace karvona {
namespace {

// Reports this soon after an item's first one still fill it in.
constexpr double kSettleSeconds = 1.0;

const char* kindName(PlaybackState state) {
    switch (state) {
        case PlaybackState::Playing: return "playing";
        case PlaybackState::Paused: return "paused";
        case PlaybackState::Stopped: return "stopped";
    }
    return "playing";
}

// Searches from the end and passes over playback marks, so an item paused in the meantime is still
// found. The pointer goes into the array and is good only until a mark is added.
Json* lastItem(Json& marks) {
    for (auto it = marks.rbegin(); it != marks.rend(); ++it)
        if (stringMember(*it, "kind") == "item") return &*it;
    return nullptr;
}

bool isNetworkURL(const std::string& url) {
    const std::string scheme = urlScheme(url);
    return scheme == "https" || scheme == "http";
}

}  // namespace

std::optional<EmbeddedPicture> pictureFromURL(const std::string& url) {
    const std::string scheme = urlScheme(url);
    if (scheme == "file") {
        auto path = standardizedFileURL(url);
        if (!path || path->find_first_of("?#") != std::string::npos) return std::nullopt;
        return readPictureFile(*path);
    }
    if (scheme == "data") {
        // data:[<type>][;base64],<bytes>; only base64 pictures are of use.
        const auto comma = url.find(',');
        if (comma == std::string::npos) return std::nullopt;
        // Skips the five characters of "data:". For data:image/png;base64,AAAA the header is
        // "image/png;base64", and its last seven characters are compared.
        const std::string header = url.substr(5, comma - 5);
        if (header.size() < 7 || header.compare(header.size() - 7, 7, ";base64") != 0) return std::nullopt;
        // Base64 is a third larger than what it holds.
        if (url.size() - comma > kArtworkByteLimit / 3 * 4 + 4) return std::nullopt;
        auto bytes = base64Decode(std::string_view(url).substr(comma + 1));
        if (!bytes) return std::nullopt;
        return sniffPicture(std::move(*bytes));
    }
    return std::nullopt;
}

MediaMarks::MediaMarks(Placement placement, ArtImport importArt)
    : placement_(std::move(placement)), importArt_(std::move(importArt)) {}

// Wraps a change so that it runs once the time is known. The weak pointer is checked before any
// member is touched, because the placement may complete after this object is gone.
void MediaMarks::place(double observedAt, std::function<void(Json& marks, double seconds)> change) {
    std::weak_ptr<bool> alive = alive_;
    placement_(observedAt, [this, alive, change = std::move(change)](double seconds) {
        if (!alive.lock()) return;
        // Times are kept to the millisecond: 12.34567 becomes 12.346. A negative, infinite or
        // undefined time becomes 0.
        change(marks_, std::isfinite(seconds) && seconds > 0 ? std::round(seconds * 1000) / 1000 : 0.0);
        if (onChange) onChange();
    });
}

void MediaMarks::add(const MediaPlayerUpdate& update) {
    // Has to be worked out before playerName_ is overwritten on the next line, or it would always
    // be false.
    const bool firstReport = !update.playerName.empty() && update.playerName != playerName_;
    if (!update.playerName.empty()) playerName_ = update.playerName;

    if (update.item) {
        const PlayerItem& item = *update.item;
        const Identity identity{item.title, item.artist, item.album};
        std::optional<std::string> art;
        std::optional<std::string> artURL;
        if (!item.artURL.empty()) {
            if (isNetworkURL(item.artURL))
                artURL = item.artURL;
            else if (importArt_)
                // At once: a browser removes its picture file once it moves on.
                art = importArt_(item.artURL);
        }
        const bool empty = identity == Identity{};
        const bool hasLength = item.lengthSeconds && std::isfinite(*item.lengthSeconds) && *item.lengthSeconds > 0;
        // Measured from the item's first report, which later ones do not move. With a first report
        // at 10.0, another title at 10.6 corrects the same mark, while one at 11.2 starts a new
        // item.
        const bool settling = current_ && update.observedAt - currentSince_ <= kSettleSeconds;
        if (!empty && identity != current_ && settling) {
            // The same item still being filled in: browsers send title,
            // artist and album in separate reports.
            current_ = identity;
            // Rewrites all three names, and removes those now empty, so that nothing of the
            // earlier report stays behind. The time of the mark is left alone. As current_ already
            // equals the new identity, the next test starts no second mark, but a picture or
            // length in this report is still taken up below.
            place(update.observedAt, [identity](Json& marks, double) {
                Json* mark = lastItem(marks);
                if (!mark) return;
                for (const auto& [key, value] :
                     {std::pair{"title", &identity.title}, std::pair{"artist", &identity.artist},
                      std::pair{"album", &identity.album}}) {
                    if (value->empty())
                        mark->erase(key);
                    else
                        (*mark)[key] = *value;
                }
            });
        }
        if (!empty && identity != current_) {
            current_ = identity;
            currentSince_ = update.observedAt;
            // Replaced as a whole, so that the picture and length of the item before do not count
            // as known for this one.
            known_ = {art, artURL, hasLength};
            Json mark{{"kind", "item"}};
            for (const auto& [key, value] :
                 {std::pair{"title", &item.title}, std::pair{"artist", &item.artist}, std::pair{"album", &item.album}})
                if (!value->empty()) mark[key] = *value;
            if (hasLength) mark["length"] = *item.lengthSeconds;
            if (art) mark["art"] = *art;
            if (artURL) mark["artUrl"] = *artURL;
            place(update.observedAt, [mark = std::move(mark)](Json& marks, double seconds) mutable {
                mark["time"] = seconds;
                marks.push_back(std::move(mark));
            });
        } else if (!empty && ((art && art != known_.art) || (artURL && artURL != known_.artURL) ||
                              (hasLength && !known_.length))) {
            // A picture replaces the one before; the length only fills in.
            const bool newArt = art && art != known_.art;
            // Both comparisons are made before known_ is updated, and the results decide what the
            // change below carries; a value that was already known is not written again.
            const bool newArtURL = artURL && artURL != known_.artURL;
            if (newArt) known_.art = art;
            if (newArtURL) known_.artURL = artURL;
            const bool newLength = hasLength && !known_.length;
            if (hasLength) known_.length = true;
            // Applied in turn, so after the mark of this item is in place.
            place(update.observedAt, [art = newArt ? art : std::nullopt, artURL = newArtURL ? artURL : std::nullopt,
                                      length = newLength ? item.lengthSeconds : std::nullopt](Json& marks, double) {
                Json* mark = lastItem(marks);
                if (!mark) return;
                if (art) (*mark)["art"] = *art;
                if (artURL) (*mark)["artUrl"] = *artURL;
                if (length && !mark->contains("length")) (*mark)["length"] = *length;
            });
        }
    }

    if (update.playback) {
        const PlaybackState state = *update.playback;
        // The first state, and the first one from another player, only sets the base to compare
        // with. After that, playing, paused, paused adds a single "paused" mark.
        const bool change = playback_ && *playback_ != state && !firstReport;
        playback_ = state;
        if (change)
            place(update.observedAt, [kind = kindName(state)](Json& marks, double seconds) {
                marks.push_back(Json{{"time", seconds}, {"kind", kind}});
            });
    }
}

}  // namespace karvona
