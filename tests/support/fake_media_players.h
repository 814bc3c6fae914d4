#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/media_players.h"
#include "common/main_loop.h"

namespace karvona::testing {

// A media player watcher whose player the test plays. It keeps the
// protocol of MediaPlayerWatcher: follow() calls nothing itself, each report
// arrives on a later turn of the loop stamped with the loop's clock at the
// moment of reporting, in order, and none arrives once the following is
// destroyed. Which player matches a client is the test's business: every
// follow() is followed.
class FakeMediaPlayerWatcher : public MediaPlayerWatcher {
public:
    explicit FakeMediaPlayerWatcher(MainLoop& loop) : loop_(loop) {}

    std::unique_ptr<MediaPlayerFollowing> follow(const CaptureApplication& client, UpdateHandler onUpdate) override {
        followed.push_back(client);
        auto following = std::make_unique<Following>();
        following->handler = std::make_shared<UpdateHandler>(std::move(onUpdate));
        current_ = following->handler;
        return following;
    }

    // The player reports; stamped now, delivered on a later turn.
    void report(MediaPlayerUpdate update) {
        update.observedAt = loop_.monotonic();
        std::weak_ptr<UpdateHandler> handler = current_;
        loop_.post([handler, update] {
            if (auto h = handler.lock()) (*h)(update);
        });
    }
    // `session`: which media session the item is of ("" when the player
    // does not tell).
    void reportItem(PlayerItem item, const std::string& session = "") {
        MediaPlayerUpdate update;
        update.item = std::move(item);
        update.session = session;
        report(std::move(update));
    }
    void reportPlayback(PlaybackState state) {
        MediaPlayerUpdate update;
        update.playback = state;
        report(std::move(update));
    }
    // The first report of a player: item, state and name.
    void appear(PlayerItem item, const std::string& name = "Chromium", const std::string& session = "") {
        MediaPlayerUpdate update;
        update.item = std::move(item);
        update.session = session;
        update.playback = PlaybackState::Playing;
        update.playerName = name;
        report(std::move(update));
    }

    bool following() const { return !current_.expired(); }
    std::vector<CaptureApplication> followed;

private:
    struct Following : MediaPlayerFollowing {
        std::shared_ptr<UpdateHandler> handler;
    };

    MainLoop& loop_;
    std::weak_ptr<UpdateHandler> current_;
};

}  // namespace karvona::testing
