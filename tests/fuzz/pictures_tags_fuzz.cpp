// Pictures dropped onto a track or handed over by a player, and the tags
// the page sends: what is kept is a PNG or JPEG with a sound name, and tags
// that are clean, bounded text.

#include "common/json_helpers.h"
#include "common/url.h"
#include "fuzz_support.h"
#include "library/artwork.h"
#include "library/recording_metadata.h"
#include "export/id3_tag.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto picture = sniffPicture(bytes)) {
                if (picture->mimeType != "image/png" && picture->mimeType != "image/jpeg")
                    karvona::fuzzing::finding("a picture of type " + picture->mimeType);
                if (!isArtworkFileName(artworkFileName(*picture)))
                    karvona::fuzzing::finding("a stored name the library refuses");
            }
            break;
        case 1: {
            // Tag values come out of JSON, which is UTF-8.
            if (!isValidUTF8(bytes)) return 0;
            const std::string cleaned = cleanedTagValue(bytes);
            if (cleanedTagValue(cleaned) != cleaned) karvona::fuzzing::finding("cleaning a clean tag changes it");
            break;
        }
        default: {
            Json value;
            try {
                value = parseBoundedJSON(bytes);
            } catch (const std::exception&) {
                return 0;
            }
            const Json tags = sanitizedTags(value);
            if (sanitizedTags(tags) != tags) karvona::fuzzing::finding("sanitized tags change again");
            (void)buildID3Tag(tagSetFromJson(tags));
            (void)tags.dump();
        }
    }
    return 0;
}
