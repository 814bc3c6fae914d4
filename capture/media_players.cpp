#include "capture/media_players.h"

#include <cstddef>

namespace karvona {
namespace {

// Enough to cover one move between sessions, field by field.
constexpr std::size_t kOtherItemsKept = 8;

}  // namespace

bool TabMediaSession::accepts(const MediaPlayerUpdate& update) {
    if (!update.item) return showingTab_;
    // Nothing shown (Chromium's "NoTrack" when no session is) tells of no tab.
    const PlayerItem& item = *update.item;
    if (update.session.empty() || (item.title.empty() && item.artist.empty() && item.album.empty())) return true;
    if (tab_.empty()) {
        tab_ = update.session;
        tabItem_ = item;
        return true;
    }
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
