// The identification requests of the workspace controller.

#include "common/url.h"
#include "common/text.h"
#include "common/uuid.h"
#include "identify/recognition_service.h"
#include "identify/signature.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr const char* kIdentifyBusy = kIdentifyBusyMessage;
constexpr const char* kInvalidRequest = kInvalidIdentificationRequestMessage;
constexpr const char* kUnsupportedLink = N_("Unsupported identification link.");
// Counts offline and online requests together, since both register in identificationRequests_:
// with eight unanswered, a ninth is refused.
constexpr std::size_t kMaximumIdentifications = 8;

}  // namespace

Json unavailableIdentificationResult() {
    return Json{{"state", "unavailable"},
                {"message", _("Identification needs a music folder to match against. Choose one in Preferences "
                              "(identificationCatalogueFolder); manual tags and MP3 export work now.")}};
}

// Refuses while other work runs, then checks that matching is possible at all before it reads the
// request. The matcher is registered under the request id before the work starts, so
// handleCancelIdentification() can find it from the first moment.
void ViewController::handleIdentify(const Json& body, Reply done) {
    if (isBusy_ || exportControl_ || exportRequestActive_) return done(RequestError{_(kIdentifyBusy)});
    if (!env_.recognition || !env_.recognition->isIdentificationAvailable())
        return done(unavailableIdentificationResult());

    // When this gives nothing, `done` has already been called with the error; calling it again
    // would answer the request twice.
    auto request = readIdentificationRequest(body, done);
    if (!request) return;
    auto matcher = TrackMatcher::create(*env_.loop, *env_.recognition);
    identificationRequests_[request->requestId] = matcher;
    identifyOffline(request->audio, std::move(request->track), request->requestId, matcher, std::move(done));
}

// Shared by the offline and the online handler. It checks the request but does not register it:
// the caller adds the id to identificationRequests_ once its own checks have passed.
std::optional<ViewController::IdentificationRequest> ViewController::readIdentificationRequest(const Json& body,
                                                                                               const Reply& done) {
    IdentificationRequest request;
    try {
        request.audio = requireLibrary().audioURL(stringMember(body, "id").value_or(""));
    } catch (const std::exception& error) {
        done(RequestError{error.what()});
        return std::nullopt;
    }
    if (const Json* track = objectMember(body, "track")) request.track = *track;
    // A request without an id gets a new one, so that it too has its own entry in the table.
    request.requestId = stringMember(body, "requestId").value_or(newUUID());
    if (!acceptsIdentificationRequest(request.requestId)) {
        done(RequestError{_(kInvalidRequest)});
        return std::nullopt;
    }
    return request;
}

// An id still in use is refused because the table holds one matcher per id: a second request would
// replace the first one's matcher, and a cancellation would then reach the wrong one.
bool ViewController::acceptsIdentificationRequest(const std::string& requestId) const {
    return isValidUUID(requestId) && !identificationRequests_.count(requestId) &&
           identificationRequests_.size() < kMaximumIdentifications;
}

// Makes the signature in the background and goes back to the main thread to match it. The
// background part touches no member; identificationRequests_ is changed only in the posted
// functions. The entry is erased just before each reply, which frees its place for another
// request.
void ViewController::identifyOffline(const std::filesystem::path& audio, std::optional<Json> track,
                                     const std::string& requestId, std::shared_ptr<TrackMatcher> matcher, Reply done) {
    auto job = [this, main = whileAlive(), audio, track = std::move(track), matcher, requestId,
                done = std::move(done)]() mutable {
        std::optional<Signature> signature;
        // An exception cannot cross from the background job to the main thread by itself, so its
        // text is carried over and sent as the error reply.
        std::optional<std::string> failure;
        try {
            signature = makeSignature(audio, track);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main.post(
            [this, signature = std::move(signature), failure, matcher, requestId, done = std::move(done)]() mutable {
                if (failure) {
                    identificationRequests_.erase(requestId);
                    done(RequestError{*failure});
                    return;
                }
                matcher->match(*signature, 20, whileAlive()([this, requestId, done = std::move(done)](Json result) {
                    identificationRequests_.erase(requestId);
                    done(std::move(result));
                }));
            });
    };
    runInBackground(std::move(job));
}

// Replies ok even when the id is unknown or already answered, so a cancellation that comes too
// late is no error. The online lookup goes first: cancelOnlineLookup() also removes the matcher's
// entry, so the search below finds nothing and the request is not cancelled twice.
RequestResult ViewController::handleCancelIdentification(const Json& body) {
    if (auto requestId = stringMember(body, "requestId")) {
        cancelOnlineLookup(*requestId);
        auto it = identificationRequests_.find(*requestId);
        if (it != identificationRequests_.end()) {
            it->second->setCancelled();
            it->second->deliver(cancellationResult());
        }
    }
    return Json{{"ok", true}};
}

RequestResult ViewController::handleOpenIdentificationLink(const Json& body) {
    auto url = stringMember(body, "url");
    if (!url) return RequestError{_(kUnsupportedLink)};
    auto parts = parseURL(*url);
    if (!parts || parts->scheme != "https" || !parts->host) return RequestError{_(kUnsupportedLink)};
    bool allowed = false;
    // The whole host name has to be equal to a listed one; a subdomain of a listed host is refused
    // unless it is listed itself.
    for (const char* host : kIdentificationLinkHosts) allowed = allowed || *parts->host == host;
    if (!allowed) return RequestError{_(kUnsupportedLink)};
    env_.desktop->openURI(*url);
    return Json{{"ok", true}};
}

}  // namespace karvona
