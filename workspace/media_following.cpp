// The workspace controller follows the recorded browser's media player while
// a recording runs and keeps what it plays as marks in the recording's
// document.
#include <algorithm>

#include "workspace/view_controller.h"

namespace karvona {

void ViewController::followMediaPlayer(const CaptureApplication& client) {
    // The first client to play is the browser recorded; its player is the
    // one followed for the whole session.
    if (!env_.mediaPlayers || mediaFollowing_ || !mediaMarks_) return;
    if (state_ != SessionState::Starting && state_ != SessionState::Recording) return;
    MediaMarks* marks = mediaMarks_.get();
    // A recording of one tab keeps to that tab's media session.
    auto tabSession = recordedTab_ ? std::make_shared<TabMediaSession>() : nullptr;
    mediaFollowing_ = env_.mediaPlayers->follow(
        client, whileAlive()([this, marks, tabSession](const MediaPlayerUpdate& update) {
            if (mediaMarks_.get() != marks) return;
            const auto passed = tabSession ? tabSession->take(update) : std::vector<MediaPlayerUpdate>{update};
            for (const MediaPlayerUpdate& taken : passed) {
                marks->add(taken);
                watchPlayback(taken);
            }
        }));
}

void ViewController::stopFollowingMediaPlayer() { mediaFollowing_.reset(); }

void ViewController::placeMediaMark(double observedAt, std::function<void(double seconds)> place) {
    // What the recorder has written when the report arrives, plus what is
    // still on its way from the server, is the moment the report speaks of;
    // less the time the report waited before it was handled.
    const double latency = recorder_->captureLatency() - std::max(0.0, env_.loop->monotonic() - observedAt);
    recorder_->readStats(whileAlive()([latency, place = std::move(place)](AudioStats stats) {
        place(stats.frames > 0 ? std::max(0.0, static_cast<double>(stats.frames) / stats.sampleRate + latency) : 0.0);
    }));
}

void ViewController::startMediaMarks(const std::string& id) {
    mediaFollowing_.reset();
    mediaMarks_ = std::make_unique<MediaMarks>(
        [this](double observedAt, std::function<void(double)> place) { placeMediaMark(observedAt, std::move(place)); },
        [this, id](const std::string& url) -> std::optional<std::string> {
            auto picture = pictureFromURL(url);
            if (!picture || !library_) return std::nullopt;
            try {
                return library_->storeArtwork(id, *picture);
            } catch (...) {
                return std::nullopt;
            }
        });
    mediaMarks_->onChange = whileAlive()([this] { mediaMarksChanged(); });
}

void ViewController::mediaMarksChanged() {
    if (state_ != SessionState::Recording || !current_) return;
    try {
        // Kept in the start document too, so that a recording recovered after
        // a crash keeps its marks. The status leaves them out.
        requireLibrary().writeMetadata(withMediaMarks(*current_));
    } catch (...) {
        // Written again with the saved document.
    }
}

Json ViewController::withMediaMarks(Json document) const {
    if (!mediaMarks_ || mediaMarks_->marks().empty()) return document;
    document["mediaMarks"] = mediaMarks_->marks();
    if (!mediaMarks_->playerName().empty()) document["mediaPlayer"] = mediaMarks_->playerName();
    return document;
}

}  // namespace karvona
