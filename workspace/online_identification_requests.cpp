// Online identification of whole tracks and its settings.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/audio_file.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "common/url.h"
#include "identify/recognition_service.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr std::size_t kMaximumClientKeyLength = 200;
constexpr std::size_t kMaximumServiceURLLength = 2000;

Json needsConsentResult() {
    return Json{{"state", "needs-consent"},
                {"message", _("Online identification sends an acoustic fingerprint of the track and its length to "
                              "the AcoustID service. Allow it in the identification settings to use it; your music "
                              "folder is searched either way.")}};
}

Json needsKeyResult() {
    return Json{{"state", "needs-key"},
                // TRANSLATORS: %s is the address where a key is registered.
                {"message", formatText(_("Online identification needs an application key of the AcoustID service. "
                                         "Register one at %s and enter it in the identification settings "
                                         "(identificationClientKey)."),
                                       kClientKeyRegistrationURL)}};
}

// For "  ab \n" the first kept character is at 2 and the last at 3, which gives two characters.
// Text of blanks alone returns early, as there would be no position to count from.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// http:// only to this computer: elsewhere the key and the fingerprints
// would cross the network in the clear.
bool isUsableServiceURL(const std::string& url) {
    // An address that cannot be parsed or has no host is refused whatever its scheme, and that
    // includes an empty setting.
    auto parts = parseURL(url);
    if (!parts || !parts->host || parts->host->empty()) return false;
    if (parts->scheme == "https") return true;
    const std::string& host = *parts->host;
    return parts->scheme == "http" &&
           (host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0);
}

// Each suggestion's page on the music database, beside its id; made here
// rather than kept with the answer, so that answers cached before have it.
void linkRecordings(Json& result) {
    // An answer without a list of suggestions is left as it is, and so is a suggestion whose id is
    // missing or gives no page address.
    auto suggestions = result.find("suggestions");
    if (suggestions == result.end() || !suggestions->is_array()) return;
    for (Json& suggestion : *suggestions) {
        const auto id = stringMember(suggestion, "recordingId");
        if (auto url = id ? musicDatabaseRecordingURL(*id) : std::nullopt) suggestion["musicBrainzURL"] = *url;
    }
}

}  // namespace

// Checks consent, key and service before it registers the matcher, so the early replies have no
// entry to clean up. Unlike handleIdentify(), it does not ask for a music folder here: that
// matters only if the lookup finds nothing, and fallBackOffline() checks it then.
void ViewController::handleIdentifyOnline(const Json& body, Reply done) {
    if (isBusy_ || exportControl_ || exportRequestActive_) return done(RequestError{_(kIdentifyBusyMessage)});
    auto request = readIdentificationRequest(body, done);
    if (!request) return;
    // Nothing leaves the computer without the user's yes and a key.
    if (env_.defaults->integer(kIdentificationConsentKey) != 1) return done(needsConsentResult());
    if (trimmed(env_.defaults->string(kIdentificationClientKeyKey).value_or("")).empty()) return done(needsKeyResult());
    if (!env_.onlineLookup || !env_.recognition) return done(couldNotIdentify(_("online lookup is not set up")));

    auto matcher = TrackMatcher::create(*env_.loop, *env_.recognition);
    identificationRequests_[request->requestId] = matcher;
    lookUpOnline(request->audio, std::move(request->track), request->requestId, matcher, std::move(done));
}

// Works in three steps: the background job measures the track and makes the fingerprint, a
// function on the main thread starts the lookup, and the lookup's callback sends the reply or goes
// on offline. The request id stays in identificationRequests_ through all of them, so it cannot be
// used twice and can be cancelled at each step.
void ViewController::lookUpOnline(const std::filesystem::path& audio, std::optional<Json> track,
                                  const std::string& requestId, std::shared_ptr<TrackMatcher> matcher, Reply done) {
    auto job = [this, main = whileAlive(), audio, track, matcher, requestId, done = std::move(done)]() mutable {
        double seconds = 0;
        std::optional<AcousticFingerprint> fingerprint;
        std::optional<std::string> failure;
        try {
            auto file = AudioFileReader::open(audio);
            seconds = trackSeconds(track, static_cast<double>(file->length()) / file->processingFormat().sampleRate);
            file.reset();
            // For a shorter track the fingerprint stays unset, which the main thread takes as the
            // sign to skip the lookup and search offline.
            if (seconds >= kMinimumOnlineLookupSeconds) fingerprint = acousticFingerprint(audio, track);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main.post([this, audio, track = std::move(track), matcher, requestId, seconds,
                   fingerprint = std::move(fingerprint), failure, done = std::move(done)]() mutable {
            if (failure) {
                identificationRequests_.erase(requestId);
                return done(RequestError{*failure});
            }
            // A cancellation during the background work finds no entry in onlineLookups_ yet and
            // can only mark the matcher. This check turns that mark into a reply before anything
            // is sent.
            if (matcher->cancelled()) {
                identificationRequests_.erase(requestId);
                return done(Json{{"state", "cancelled"}});
            }
            if (!fingerprint) {
                const auto shortest = static_cast<long>(std::lround(kMinimumOnlineLookupSeconds));
                // Rounded down so that the message cannot contradict itself: with a minimum of 10
                // seconds, a track of 9.6 is called 9 seconds long, not 10.
                const auto length = static_cast<long>(std::floor(seconds));
                // TRANSLATORS: %1$d is the shortest length in seconds a lookup needs, %2$d the track's.
                const std::string text =
                    formatText(P_("Online lookup was not tried: it needs a whole song of at least %1$d seconds, and "
                                  "this track is %2$d second long.",
                                  "Online lookup was not tried: it needs a whole song of at least %1$d seconds, and "
                                  "this track is %2$d seconds long.",
                                  length),
                               shortest, length);
                return fallBackOffline(audio, std::move(track), requestId, matcher, text, std::move(done));
            }
            // Read on the main thread when the lookup starts, so an address or key changed while
            // the fingerprint was being made is the one used.
            const std::string serviceURL = trimmed(env_.defaults->string(kIdentificationServiceURLKey).value_or(""));
            const std::string key = trimmed(env_.defaults->string(kIdentificationClientKeyKey).value_or(""));
            const auto ticket = env_.onlineLookup->lookup(
                isUsableServiceURL(serviceURL) ? serviceURL : std::string(), key, *fingerprint, seconds,
                whileAlive()([this, audio, track, matcher, requestId](Json result) mutable {
                    // The entry in onlineLookups_ owns the reply, and whoever removes it answers.
                    // If a cancellation took it first, this result is dropped and the page does
                    // not get two replies.
                    auto waiting = onlineLookups_.find(requestId);
                    if (waiting == onlineLookups_.end()) return;
                    Reply reply = std::move(waiting->second.second);
                    onlineLookups_.erase(waiting);
                    // Only "no-match" goes on to the offline search, and the id stays registered
                    // for it. Every other state ends the request: "matched" gets its source and
                    // links, the rest go to the page as they came.
                    if (stringMember(result, "state") == "no-match")
                        return fallBackOffline(audio, std::move(track), requestId, matcher,
                                               stringMember(result, "message").value_or(""), std::move(reply));
                    identificationRequests_.erase(requestId);
                    if (stringMember(result, "state") == "matched") {
                        result["source"] = "online";
                        linkRecordings(result);
                    }
                    reply(std::move(result));
                }));
            // Stored only after lookup() has returned its ticket. The callback must therefore not
            // run inside that call: it would find no entry and drop the result, and the page would
            // wait for good.
            onlineLookups_[requestId] = {ticket, std::move(done)};
        });
    };
    runInBackground(std::move(job));
}

// Searches the music folder after the online lookup gave nothing or was not tried, and adds the
// reason to the reply as "onlineMessage". The same matcher is used again under the same id, so the
// page can still cancel with the id it knows.
void ViewController::fallBackOffline(const std::filesystem::path& audio, std::optional<Json> track,
                                     const std::string& requestId, std::shared_ptr<TrackMatcher> matcher,
                                     std::string onlineMessage, Reply done) {
    auto withMessage = [onlineMessage, done = std::move(done)](RequestResult result) {
        // Only a reply that carries a value can take the extra member; an error passes through
        // unchanged.
        if (auto* reply = std::get_if<ReplyValue>(&result)) {
            Json value = reply->json();
            value["onlineMessage"] = onlineMessage;
            result = ReplyValue(std::move(value));
        }
        done(std::move(result));
    };
    if (!env_.recognition->isIdentificationAvailable()) {
        // No search will start, so the entry is removed here; otherwise the id would hold one of
        // the limited places for good. On the other path identifyOffline() removes it.
        identificationRequests_.erase(requestId);
        return withMessage(unavailableIdentificationResult());
    }
    identifyOffline(audio, std::move(track), requestId, std::move(matcher), std::move(withMessage));
}

// Does nothing when the id has no lookup running, which covers offline requests and lookups
// already answered. Otherwise it takes the reply out of the table before erasing the entry, so a
// late result finds nothing to answer.
void ViewController::cancelOnlineLookup(const std::string& requestId) {
    auto it = onlineLookups_.find(requestId);
    if (it == onlineLookups_.end()) return;
    env_.onlineLookup->cancel(it->second.first);
    Reply reply = std::move(it->second.second);
    onlineLookups_.erase(it);
    identificationRequests_.erase(requestId);
    // Posted, not called directly, so that the reply's own code does not run in the middle of the
    // caller's work, such as the loop that cancels all lookups.
    postToMain([reply = std::move(reply)] { reply(cancellationResult()); });
}

// Reads the stored values in the form the page shows. A consent other than 1 or 2 counts as
// "unasked", and a stored address that cannot be used is shown as the default one.
RequestResult ViewController::handleIdentificationSettings(const Json&) {
    const std::int64_t consent = env_.defaults->integer(kIdentificationConsentKey);
    const std::string key = trimmed(env_.defaults->string(kIdentificationClientKeyKey).value_or(""));
    const std::string url = trimmed(env_.defaults->string(kIdentificationServiceURLKey).value_or(""));
    // The key itself never goes back to the page: its last characters tell keys apart.
    Json clientKey{{"set", !key.empty()}};
    // A key "abcdefgh" gives the hint "…efgh". One of four characters or fewer gets none, since
    // the hint would be the whole key.
    if (key.size() > 4) clientKey["hint"] = "…" + key.substr(key.size() - 4);
    return Json{{"ok", true},
                {"settings",
                 {{"consent", consent == 1   ? "allowed"
                              : consent == 2 ? "declined"
                                             : "unasked"},
                  {"clientKey", clientKey},
                  {"serviceURL", isUsableServiceURL(url) ? url : std::string(kDefaultIdentificationServiceURL)},
                  {"defaultServiceURL", kDefaultIdentificationServiceURL},
                  {"registrationURL", kClientKeyRegistrationURL},
                  {"minimumSeconds", kMinimumOnlineLookupSeconds},
                  {"available", env_.onlineLookup != nullptr}}}};
}

// Members that are missing from the body leave their setting alone. Each bad value throws during
// the checks, so a good consent sent with a bad address is not stored either. The reply is the
// full settings as they are after the change.
RequestResult ViewController::handleSetIdentificationSettings(const Json& body) {
    // Everything is checked before anything is stored.
    std::optional<std::int64_t> consent;
    if (auto value = stringMember(body, "consent")) {
        if (*value == "allowed")
            consent = 1;
        else if (*value == "declined")
            consent = 2;
        else
            throw RecorderError(_("Unsupported identification consent."));
    }
    std::optional<std::string> key;
    if (auto value = stringMember(body, "clientKey")) {
        // An empty key passes the test below, as there is no character to object to, and this is
        // how the page removes the key. Later online requests then get the "needs-key" reply.
        key = trimmed(*value);
        // Blanks around the key are already gone, so a blank inside it is refused. Taking each
        // byte as unsigned makes the bytes of non-ASCII letters 0x80 or more, which fail the upper
        // bound.
        const bool printable =
            std::all_of(key->begin(), key->end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
        if (key->size() > kMaximumClientKeyLength || !printable)
            throw RecorderError(_("An application key holds letters, digits and punctuation only."));
    }
    std::optional<std::string> url;
    if (auto value = stringMember(body, "serviceURL")) {
        url = trimmed(*value);
        // An empty address is accepted and clears the setting; handleIdentificationSettings() then
        // shows the default one.
        if (!url->empty() && (url->size() > kMaximumServiceURLLength || !isUsableServiceURL(*url)))
            throw RecorderError(
                _("The lookup service address must start with https:// (http:// only for this computer)."));
    }
    if (consent) env_.defaults->setInteger(kIdentificationConsentKey, *consent);
    // A revoked yes also holds back the lookups still waiting for their turn.
    if (consent == 2) {
        // The ids are copied first because cancelOnlineLookup() erases from onlineLookups_, which
        // would break a loop running over the table itself.
        std::vector<std::string> waiting;
        for (const auto& entry : onlineLookups_) waiting.push_back(entry.first);
        for (const auto& requestId : waiting) cancelOnlineLookup(requestId);
    }
    if (key) env_.defaults->setString(kIdentificationClientKeyKey, *key);
    if (url) env_.defaults->setString(kIdentificationServiceURLKey, *url);
    return handleIdentificationSettings(body);
}

}  // namespace karvona
