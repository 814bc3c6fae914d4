#include "capture/media_players.h"

#include <cstddef>

namespace karvona {
namespace {

// Enough to cover one move between sessions, field by field.
constexpr std::size_t kOtherItemsKept = 8;

// An item of a session, not nothing (Chromium's "NoTrack" when it shows no
// session tells of no tab).
bool showsItem(const MediaPlayerUpdate& update) {
    return update.item && !update.session.empty() &&
           !(update.item->title.empty() && update.item->artist.empty() && update.item->album.empty());
}

}  // namespace

std::vector<MediaPlayerUpdate> TabMediaSession::take(const MediaPlayerUpdate& update) {
    if (update.playback) playing_ = *update.playback == PlaybackState::Playing;
    if (tab_.empty()) return beforeTheTab(update);
    if (accepts(update)) return {update};
    return {};
}

std::vector<MediaPlayerUpdate> TabMediaSession::beforeTheTab(const MediaPlayerUpdate& update) {
    const auto choose = [this](const MediaPlayerUpdate& shown) {
        tab_ = shown.session;
        tabItem_ = *shown.item;
        held_.reset();
    };
    if (showsItem(update)) {
        if (playing_) {
            choose(update);
            return {update};
        }
        MediaPlayerUpdate held = update;
        // The player's first report names it.
        if (held.playerName.empty() && held_) held.playerName = held_->playerName;
        held_ = std::move(held);
        return {};
    }
    if (playing_ && held_) {
        MediaPlayerUpdate first = *held_;
        choose(first);
        return {first, update};
    }
    return {update};
}

bool TabMediaSession::accepts(const MediaPlayerUpdate& update) {
    if (!update.item) return showingTab_;
    const PlayerItem& item = *update.item;
    if (!showsItem(update)) return true;
    if (update.session != tab_) {
        showingTab_ = false;
        if (others_.size() == kOtherItemsKept) others_.erase(others_.begin());
        others_.push_back(item);
        return false;
    }
    if (!showingTab_) {
        if (item != tabItem_ && isMix(item)) return false;
        showingTab_ = true;
        others_.clear();
    }
    tabItem_ = item;
    return true;
}

// Whether each of the item's names is the tab's last one or one another
// session showed: nothing of it is new.
bool TabMediaSession::isMix(const PlayerItem& item) const {
    for (const auto field : {&PlayerItem::title, &PlayerItem::artist, &PlayerItem::album}) {
        bool known = item.*field == tabItem_.*field;
        for (const PlayerItem& other : others_) known = known || item.*field == other.*field;
        if (!known) return false;
    }
    return true;
}

}  // namespace karvona
