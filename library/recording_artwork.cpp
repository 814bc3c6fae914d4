// The pictures of a recording's tracks, in <id>.art beside its document.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "common/recorder_error.h"
#include "common/text.h"
#include "common/temp_files.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

constexpr const char* kNotAPicture = N_("Choose a PNG or JPEG picture of at most 10 MB.");

}  // namespace

// Goes through metadataURL, so an invalid identifier throws before a path is built from it.
std::filesystem::path RecordingLibrary::artworkFolder(const std::string& id) const {
    auto document = metadataURL(id);
    return document.replace_extension(".art");
}

std::string RecordingLibrary::storeArtwork(const std::string& id, const EmbeddedPicture& picture) const {
    const auto folder = artworkFolder(id);
    // Creates only the last level. A folder left by an earlier picture is expected, hence EEXIST
    // passes.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throwFileError(errno, _("Could not create"), folder.string());
    const std::string name = artworkFileName(picture);
    const auto path = folder / name;
    struct stat st {};
    // A regular file already under this name is taken as the same picture and not written again.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) writeFileAtomically(path, picture.bytes);
    return name;
}

std::optional<EmbeddedPicture> RecordingLibrary::readArtwork(const std::string& id, const std::string& name) const {
    // The name is checked before it becomes part of a path.
    if (!isArtworkFileName(name)) return std::nullopt;
    return readPictureFile(artworkFolder(id) / name);
}

Json RecordingLibrary::setTrackArtwork(const std::string& id, double anchor,
                                       const std::optional<std::string>& bytes) const {
    if (!std::isfinite(anchor) || anchor < 0) throw RecorderError(_("Invalid track."));
    // Held from the read to the write so that no other change to this document gets lost between
    // them. writeMetadata locks the same id again, which works because the mutex is recursive.
    const auto locked = lockDocument(id);
    Json document = readMetadata(id);
    // Six decimals: an anchor of 12.5 becomes "12.500000", the form trackArtworkName looks up.
    const std::string key = formatTrackKey(anchor);
    Json trackArt = Json::object();
    if (const Json* art = objectMember(document, "trackArt")) trackArt = *art;
    if (bytes) {
        auto picture = sniffPicture(*bytes);
        if (!picture) throw RecorderError(_(kNotAPicture));
        // The picture is on disk before the document that names it is written.
        trackArt[key] = storeArtwork(id, *picture);
    } else {
        // Removing a picture the track doesn't have is no error; the document is still rewritten.
        trackArt.erase(key);
    }
    // A picture no longer referred to stays in the folder: library files are
    // only ever moved to the Trash, with their recording.
    document["trackArt"] = std::move(trackArt);
    writeMetadata(document);
    return document;
}

}  // namespace karvona
