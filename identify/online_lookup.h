#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_helpers.h"
#include "common/main_loop.h"
#include "common/text.h"

namespace karvona {

// Online identification of a whole track: its acoustic fingerprint
// (Chromaprint) is looked up at the AcoustID web service, which answers with
// MusicBrainz recordings.

// Preferences: the service's application key (a string, never logged or
// shown in full), the service's address (a string; the public service when
// unset or empty) and the user's answer to sending fingerprints (an integer:
// unset or 0 not asked yet, 1 allowed, 2 declined).
inline constexpr const char* kIdentificationClientKeyKey = "identificationClientKey";
inline constexpr const char* kIdentificationServiceURLKey = "identificationServiceURL";
inline constexpr const char* kIdentificationConsentKey = "identificationOnlineConsent";
inline constexpr const char* kDefaultIdentificationServiceURL = "https://api.acoustid.org";
inline constexpr const char* kClientKeyRegistrationURL = "https://acoustid.org/new-application";

// A track shorter than this is not looked up: fingerprints of short
// stretches do not compare with the service's whole-track ones.
inline constexpr double kMinimumOnlineLookupSeconds = 30;
// The fingerprint covers at most the track's first two minutes, as taggers do.
inline constexpr double kFingerprintSeconds = 120;
// A recording whose length differs from the track's by more than this is
// another cut of the music (or the track a fragment of it).
inline constexpr double kDurationTolerance = 7;
// The service allows three requests a second; requests start this far apart,
// so that a burst keeps to three in any second even when the network bunches
// them by up to 200 ms.
inline constexpr double kLookupInterval = 0.4;
inline constexpr double kLookupTimeoutSeconds = 20;
// Answers longer than this are not read. The longest the service gives for a
// much-released song is a few hundred kilobytes.
inline constexpr std::size_t kMaximumAnswerBytes = 4u << 20;
// Suggestions a lookup offers at most, the best by the service's score.
inline constexpr std::size_t kMaximumSuggestions = 10;

struct AcousticFingerprint {
    // Chromaprint's compressed, base64-encoded form, as the service takes it.
    std::string fingerprint;
    // Of the whole track, in whole seconds cut towards zero, as fpcalc says.
    int durationSeconds = 0;
};

// The fingerprint of the track range of a working audio file: `range` is a
// track object whose numbers "start" and "end" (seconds) are read; the whole
// file without them. Throws RecorderError for an unusable range and passes
// the audio file's errors on.
AcousticFingerprint acousticFingerprint(const std::filesystem::path& audioURL, const std::optional<Json>& range);
// The seconds of the track range within a file of `duration` seconds.
double trackSeconds(const std::optional<Json>& range, double duration);

// One HTTP POST.
struct HttpRequest {
    std::string url;
    std::string contentType;
    std::string body;
    // The body leaves gzip-compressed, with "Content-Encoding: gzip".
    bool compressBody = false;
    // The whole request, from sending to the last byte of the answer.
    double timeoutSeconds = kLookupTimeoutSeconds;
    // The answer's body (as decoded) is read up to this many bytes; a longer
    // one is dropped and reported as tooLarge.
    std::size_t maximumAnswerBytes = kMaximumAnswerBytes;
};

// What the transport reports of one request.
struct HttpResponse {
    // 0 when no answer arrived.
    int status = 0;
    std::string body;
    // Why no answer arrived ("" when one did).
    std::string error;
    bool timedOut = false;
    // The answer was longer than the request allowed; body is empty.
    bool tooLarge = false;
};

// HTTP POST with a time limit and a bound on the answer. Contract: post()
// returns at once and calls `done` exactly once, on a later turn of the main
// loop, unless the request is cancelled first (then never). A network
// failure comes back with status 0 and an error text, the time limit with
// status 0 and timedOut, an answer over the bound with its status and tooLarge.
class HttpTransport {
public:
    using Ticket = std::uint64_t;
    virtual ~HttpTransport() = default;
    virtual Ticket post(const HttpRequest& request, std::function<void(HttpResponse)> done) = 0;
    virtual void cancel(Ticket ticket) = 0;
};

// The form body of a lookup: client key, duration, fingerprint and the
// metadata asked for.
std::string lookupRequestBody(const std::string& clientKey, const AcousticFingerprint& fingerprint);
// The lookup endpoint under a service address ("…/v2/lookup").
std::string lookupURL(const std::string& serviceURL);

// {"state": "matched", "suggestions": [...]} with each suggestion's
// "recordingId", "title", "artist", "album", "year", "score" (0...1) and
// "duration", best first, at most kMaximumSuggestions, each recording once,
// only recordings whose length fits the track; {"state": "no-match",
// "message"} when nothing (or nothing of that length) was found;
// {"state": "unavailable", "message"} for errors, kUnreadableAnswerMessage
// for an answer that is not of the form the service documents (a member of
// another type, nesting deeper than that form, no "status"). Reads the body
// as a stream of tokens, so that its size alone bounds the memory taken.
// Never throws.
Json lookupResult(const HttpResponse& response, double trackDuration);

inline constexpr const char* kUnreadableAnswerMessage = N_("The service's answer could not be read.");

// "Could not identify this audio: <reason>. Your tags are unchanged."
Json couldNotIdentify(const std::string& reason);

// One queue for the whole application: requests start at least
// kLookupInterval apart, in order, with gzip-compressed bodies; answers of
// the service's form are kept in a cache folder by fingerprint and answered
// from there without a request. A kept answer that cannot be read (kept by
// an older version) is dropped and the service asked again.
class OnlineLookupService {
public:
    using Completion = std::function<void(Json result)>;
    using Ticket = std::uint64_t;

    OnlineLookupService(MainLoop& loop, HttpTransport& transport, std::filesystem::path cacheFolder,
                        double timeoutSeconds = kLookupTimeoutSeconds);
    ~OnlineLookupService();
    OnlineLookupService(const OnlineLookupService&) = delete;
    OnlineLookupService& operator=(const OnlineLookupService&) = delete;

    // Calls completion once with lookupResult's object, on a later turn of
    // the main loop, unless cancelled first. Main thread only.
    Ticket lookup(const std::string& serviceURL, const std::string& clientKey, const AcousticFingerprint& fingerprint,
                  double trackDuration, Completion completion);
    void cancel(Ticket ticket);
    // Requests sent to the transport so far (the cache answers none).
    std::size_t requestsSent() const { return sent_; }

private:
    struct Pending {
        Ticket ticket;
        std::string url, body, cacheKey;
        double duration;
        Completion completion;
        HttpTransport::Ticket transportTicket = 0;
    };
    void pump();
    void send(Pending pending);
    std::filesystem::path cacheFile(const std::string& key) const;

    MainLoop& loop_;
    HttpTransport& transport_;
    std::filesystem::path cacheFolder_;
    double timeout_;
    std::deque<Pending> queue_;
    std::vector<Pending> inFlight_;
    std::vector<Pending> cached_;
    double lastStart_ = -1e300;
    MainLoop::TimerId timer_ = 0;
    Ticket nextTicket_ = 1;
    std::size_t sent_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace karvona
