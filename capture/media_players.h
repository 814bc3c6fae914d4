#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_service.h"

namespace karvona {

// What a media player says it plays: on the desktop the MPRIS "Metadata" a
// browser publishes for the page's media session.
struct PlayerItem {
    std::string title;   // xesam:title
    std::string artist;  // xesam:artist, several joined by ", "
    std::string album;   // xesam:album
    // mpris:artUrl as given: file:, data:, http(s): or empty.
    std::string artURL;
    std::optional<double> lengthSeconds;  // mpris:length

    bool operator==(const PlayerItem&) const = default;
};

enum class PlaybackState { Playing, Paused, Stopped };

// One report of the followed player.
struct MediaPlayerUpdate {
    // MainLoop::monotonic() when the report arrived.
    double observedAt = 0;
    // The item, when it changed (or on the first report of a player).
    std::optional<PlayerItem> item;
    // The playback state, when it changed (or on the first report).
    std::optional<PlaybackState> playback;
    // The player's name for itself ("Chromium"), on the first report.
    std::string playerName;
    // Which of the player's media sessions (a browser has one per tab) the
    // item is of, with every item, when the player tells: "site:<origin>"
    // where it names the page (Firefox gives every tab's session one track
    // id, and the page in xesam:url), else "track:<mpris:trackid>" (Chromium
    // gives each tab's session its own); empty when it tells neither.
    std::string session;
};

// The reports of one tab's media session, for a recording of that tab
// alone. The session the player shows with an item while it plays, once the
// recording runs, is the tab's: the extension mutes the other tabs that play
// before the start, and Chromium then shows the tab's session. An item shown
// paused before that (another tab's, paused and so not muted, or the tab's
// before it starts) is held, and passed on once it turns out to be the tab's.
// Another session's reports are left out, with the playback changes that come
// while it is shown. Chromium moves between sessions one field at a time (the
// track id first, then title, artist and album), so on the way back to the
// tab's session a report may still carry the other session's fields; such a
// mix is left out too, until the tab's own item is whole again or a new one
// comes. Reports that tell no session, or show no item, are passed on.
class TabMediaSession {
public:
    // What to pass on of this report: nothing, the report, or an item held
    // before and the report.
    std::vector<MediaPlayerUpdate> take(const MediaPlayerUpdate& update);

private:
    std::vector<MediaPlayerUpdate> beforeTheTab(const MediaPlayerUpdate& update);
    bool accepts(const MediaPlayerUpdate& update);
    bool isMix(const PlayerItem& item) const;

    std::string tab_;
    PlayerItem tabItem_;
    // What the other sessions showed since the tab's was last shown.
    std::vector<PlayerItem> others_;
    bool showingTab_ = true;
    bool playing_ = false;
    std::optional<MediaPlayerUpdate> held_;
};

// Ends a following when destroyed.
class MediaPlayerFollowing {
public:
    virtual ~MediaPlayerFollowing() = default;
};

// Follows the media player of the program whose sound is recorded.
//
// The protocol every implementation (and every fake) keeps:
// 1. follow() returns at once; it never calls onUpdate itself.
// 2. Updates arrive on the main loop, one at a time, in the order the
//    player made its changes, until the following is destroyed; none arrives
//    after that, not even one already on its way.
// 3. Only a player of the recorded program is followed: one whose process is
//    the client's own process or an ancestor of it (a browser plays from a
//    helper process), or, failing that, one that runs the same program. Of
//    several, the nearest ancestor wins.
// 4. The first update of a player carries its item, its playback state and
//    its name. Later updates carry what changed. A player that appears
//    later is taken up; when the followed one goes away the next matching
//    one is, starting again with a full update.
// 5. Nothing matching is no error: no updates come.
// 6. Every update with an item says which media session it is of
//    (MediaPlayerUpdate::session), when the player tells.
class MediaPlayerWatcher {
public:
    using UpdateHandler = std::function<void(const MediaPlayerUpdate&)>;

    virtual ~MediaPlayerWatcher() = default;
    virtual std::unique_ptr<MediaPlayerFollowing> follow(const CaptureApplication& client, UpdateHandler onUpdate) = 0;
};

}  // namespace karvona
