#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/json_helpers.h"
#include "common/main_loop.h"
#include "common/text.h"
#include "identify/recognition.h"

namespace karvona {

inline constexpr const char* kNoMatchMessage =
    N_("No match found. This music may not be in your music catalogue. Keep your own tags and export normally.");
inline constexpr const char* kIdentificationTimedOutMessage =
    N_("Identification timed out. Your tags are unchanged; you can still export.");
inline constexpr const char* kIdentificationCancelledMessage =
    N_("Identification cancelled. Your information is unchanged.");

// The result object of a match the service found.
Json matchedResult(const RecognitionMatch& match);
// {"state": "unavailable"} with the service's error, or the no-match result.
Json notMatchedResult(const std::optional<std::string>& errorDescription);
Json timedOutResult();
// What a cancel request hands to a waiting matcher.
Json cancellationResult();

// Serves one identify request: asks the recognition service to match a
// signature and reduces whichever comes first (the service's answer, the
// time-out or a delivered cancellation) to one result object. Lives in a
// shared_ptr so that a late answer from the service's thread finds it gone
// rather than dangling. match, cancelled and the completion are main-thread
// only; deliver and the delegate callbacks may be called from any thread.
class TrackMatcher : public RecognitionDelegate, public std::enable_shared_from_this<TrackMatcher> {
public:
    using Completion = std::function<void(Json result)>;

    // The loop and the service must outlive every task the matcher posts.
    static std::shared_ptr<TrackMatcher> create(MainLoop& loop, RecognitionService& session);

    bool cancelled() const { return cancelled_; }
    void setCancelled() { cancelled_ = true; }

    // Calls completion exactly once, always on a later turn of the main loop:
    // {"state": "cancelled"} when already cancelled (the service is not
    // asked), else the first result delivered after the service was asked,
    // the time-out result after timeoutSeconds at the latest.
    void match(const Signature& signature, double timeoutSeconds, Completion completion);
    // Hands result to the waiting match on the main loop; dropped when no match
    // is waiting or a result was already delivered.
    void deliver(Json result);

    void didFindMatch(const RecognitionMatch& match) override;
    void didNotFindMatch(const Signature& signature, const std::optional<std::string>& errorDescription) override;

    bool isWaiting() const { return static_cast<bool>(completion_); }

private:
    TrackMatcher(MainLoop& loop, RecognitionService& session) : loop_(loop), session_(session) {}
    void take(Json result);

    MainLoop& loop_;
    RecognitionService& session_;
    bool cancelled_ = false;
    Completion completion_;
    MainLoop::TimerId timeout_ = 0;
};

}  // namespace karvona
