#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identify/fingerprint.h"

namespace karvona {

// One suggestion of the recognition service; every member is optional.
struct MediaItem {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::vector<std::string> genres;
    // A shop's page of the track; no service here has one. Sent as the
    // result's "appleMusicURL", a wire name that stays for older readers.
    std::optional<std::string> storeURL;
    // A search of the music database for it. Sent as "shazamURL", likewise.
    std::optional<std::string> searchURL;
};

struct RecognitionMatch {
    std::vector<MediaItem> mediaItems;
};

// What the recognition service reports to, from a thread of its own.
class RecognitionDelegate {
public:
    virtual ~RecognitionDelegate() = default;
    virtual void didFindMatch(const RecognitionMatch& match) = 0;
    // errorDescription is the service's own sentence, without a final period.
    virtual void didNotFindMatch(const Signature& signature, const std::optional<std::string>& errorDescription) = 0;
};

class RecognitionService {
public:
    virtual ~RecognitionService() = default;
    // Whether the service can be used at all.
    virtual bool isIdentificationAvailable() const = 0;
    // Starts matching and returns at once; the answer goes to the delegate
    // later, from the service's thread, unless the delegate is gone by then.
    virtual void match(const Signature& signature, std::weak_ptr<RecognitionDelegate> delegate) = 0;
};

}  // namespace karvona
