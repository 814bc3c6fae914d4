#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_file.h"
#include "capture/media_players.h"
#include "common/json_helpers.h"

namespace karvona {

// Turns the updates of a followed media player into marks on a recording's
// timeline, as its document keeps them under "mediaMarks":
//   {"time": seconds, "kind": "item", "title", "artist", "album", "length",
//    "art" (a stored picture's name), "artUrl" (a network address, kept but
//    not fetched)}
//   {"time": seconds, "kind": "paused" | "stopped" | "playing"}
// A new item is one whose title, artist or album differ from the current
// one's (players may keep one track id for everything), unless it comes
// within a second of the current item's first report: browsers fill an item
// in over several reports. A later report of the same item only adds what
// was missing (the picture often comes after the title), and a picture it
// brings replaces the one the mark has: an item's picture is the last one
// the player publishes while it is current (Chromium first reports a new
// title with the previous track's picture, and its own a moment later).
// Empty items are ignored; playback marks are kept for changes, not for the
// first state reported.
class MediaMarks {
public:
    // Finds where on the timeline (seconds of audio) a report seen at
    // `observedAt` belongs and calls `place` with it, maybe later; calls
    // complete in the order they were asked for.
    using Placement = std::function<void(double observedAt, std::function<void(double seconds)> place)>;
    // Stores the picture of a file: or data: address and returns its name.
    using ArtImport = std::function<std::optional<std::string>(const std::string& url)>;

    MediaMarks(Placement placement, ArtImport importArt);

    void add(const MediaPlayerUpdate& update);

    const Json& marks() const { return marks_; }
    const std::string& playerName() const { return playerName_; }
    // After each mark that was added or completed.
    std::function<void()> onChange;

private:
    struct Identity {
        std::string title, artist, album;
        bool operator==(const Identity&) const = default;
    };

    void place(double observedAt, std::function<void(Json& marks, double seconds)> change);

    Placement placement_;
    ArtImport importArt_;
    Json marks_ = Json::array();
    std::string playerName_;
    std::optional<Identity> current_;
    double currentSince_ = 0;
    // What the current item's mark holds already: its picture's name or
    // address as last published, whether it has a length.
    struct {
        std::optional<std::string> art, artURL;
        bool length = false;
    } known_;
    std::optional<PlaybackState> playback_;
    // Lets placements that complete after the marks are gone do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The picture a file: or data: address holds; nothing for other addresses
// (network ones are not fetched) or for what is not a PNG or JPEG picture.
std::optional<EmbeddedPicture> pictureFromURL(const std::string& url);

}  // namespace karvona
