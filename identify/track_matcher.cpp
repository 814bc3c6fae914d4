/*
 * Turns the recognition service's answer, a time-out or a cancellation into one JSON result for a
 * waiting request. Results from any thread go through deliver, which posts them to the main loop,
 * where take hands the first one to the completion and drops later ones.
 */
#include "identify/track_matcher.h"
#include "common/text.h"

namespace karvona {

Json matchedResult(const RecognitionMatch& match) {
    if (match.mediaItems.empty()) return Json{{"state", "no-match"}};
    // Only the first suggestion is used, and members it lacks are left out rather than sent as
    // null.
    const MediaItem& item = match.mediaItems.front();
    Json suggestion = Json::object();
    if (item.title) suggestion["title"] = *item.title;
    if (item.artist) suggestion["artist"] = *item.artist;
    if (!item.genres.empty()) suggestion["genre"] = item.genres.front();
    Json result{{"state", "matched"}, {"suggestion", suggestion}};
    if (item.storeURL) result["appleMusicURL"] = *item.storeURL;
    if (item.searchURL) result["shazamURL"] = *item.searchURL;
    return result;
}

Json notMatchedResult(const std::optional<std::string>& errorDescription) {
    if (errorDescription)
        return Json{{"state", "unavailable"},
                    {"message",
                     formatText(_("Could not identify this audio: %s. Your tags are unchanged."), *errorDescription)}};
    return Json{{"state", "no-match"}, {"message", _(kNoMatchMessage)}};
}

Json timedOutResult() { return Json{{"state", "unavailable"}, {"message", _(kIdentificationTimedOutMessage)}}; }

Json cancellationResult() { return Json{{"state", "cancelled"}, {"message", _(kIdentificationCancelledMessage)}}; }

std::shared_ptr<TrackMatcher> TrackMatcher::create(MainLoop& loop, RecognitionService& session) {
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<TrackMatcher>(new TrackMatcher(loop, session));
}

void TrackMatcher::match(const Signature& signature, double timeoutSeconds, Completion completion) {
    if (cancelled_) {
        // Posted rather than called, so that the completion never runs inside match.
        loop_.post([completion = std::move(completion)] { completion(Json{{"state", "cancelled"}}); });
        return;
    }
    // Stored before the service is asked. An answer may arrive at once, but it is only posted, so
    // take can't run before the timer below is set.
    completion_ = std::move(completion);
    std::weak_ptr<TrackMatcher> weak = weak_from_this();
    session_.match(signature, weak);
    timeout_ = loop_.postAfter(timeoutSeconds, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so take must not cancel its id.
            self->timeout_ = 0;
            self->deliver(timedOutResult());
        }
    });
}

void TrackMatcher::deliver(Json result) {
    std::weak_ptr<TrackMatcher> weak = weak_from_this();
    loop_.post([weak, result = std::move(result)]() mutable {
        if (auto self = weak.lock()) self->take(std::move(result));
    });
}

void TrackMatcher::take(Json result) {
    // Moved out and cleared before the call: later results then find nothing waiting, and the
    // completion may itself start a new match.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (!completion) return;
    if (timeout_ != 0) {
        loop_.cancel(timeout_);
        timeout_ = 0;
    }
    completion(std::move(result));
}

void TrackMatcher::didFindMatch(const RecognitionMatch& match) { deliver(matchedResult(match)); }

void TrackMatcher::didNotFindMatch(const Signature&, const std::optional<std::string>& errorDescription) {
    deliver(notMatchedResult(errorDescription));
}

}  // namespace karvona
