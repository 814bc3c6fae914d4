#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/media_players.h"
#include "common/main_loop.h"

namespace karvona::platform {

// The MPRIS players of the session bus (org.mpris.MediaPlayer2.*), which
// browsers publish for the page's media session, followed through GIO's
// D-Bus. A player belongs to a recorded client when the process that owns
// its bus name is the client's process or an ancestor of it (Chromium plays
// from a helper process of the one that owns the name), or else runs the
// same program. Keeps the protocol of MediaPlayerWatcher.
class GioMediaPlayerWatcher : public MediaPlayerWatcher {
public:
    // An empty address means the session bus.
    explicit GioMediaPlayerWatcher(MainLoop& loop, std::string busAddress = {});

    std::unique_ptr<MediaPlayerFollowing> follow(const CaptureApplication& client, UpdateHandler onUpdate) override;

private:
    MainLoop& loop_;
    std::string busAddress_;
};

// Whether the picture at `path` is the program's own icon (as a browser
// hands over when the page has no artwork it can use): compared, shrunk, with
// the icons of these names in the icon theme's folders.
bool isProgramIcon(const std::string& path, const std::vector<std::string>& iconNames);

// How closely the process `player` is related to the client's process
// `client`: 0 for the same process, n for its n-th ancestor, kSameProgram
// when only the program is the same, nothing when unrelated. Reads /proc.
inline constexpr int kSameProgram = 1000;
std::optional<int> playerRelation(pid_t player, pid_t client, const std::string& clientBinary);

}  // namespace karvona::platform
