/*
 * Recognizes PNG and JPEG pictures by their bytes and reads their dimensions from the headers
 * without decoding them. readPictureFile loads a file within the size limit and passes it to
 * sniffPicture; artworkFileName derives a name from the content, in the form isArtworkFileName
 * accepts.
 */
#include "library/artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace karvona {
namespace {

// The caller makes sure that at + count lies within bytes; count is at most 4, the width of the
// result. The bytes 01 2C give 300.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The 24 bytes required reach to the end of the width (16 to 19) and height (20 to 23), which
// sniffPicture reads without another check.
bool isPNG(const std::string& bytes) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    // Signature, then the IHDR chunk that must come first.
    return bytes.size() >= 24 && bytes.compare(0, 8, kSignature, 8) == 0 && bytes.compare(12, 4, "IHDR") == 0;
}

// The frame size from the first start-of-frame marker of a JPEG stream.
bool jpegSize(const std::string& bytes, std::uint32_t& width, std::uint32_t& height) {
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8)
        return false;
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return false;
        const unsigned marker = static_cast<unsigned char>(bytes[at + 1]);
        // Any number of 0xFF fill bytes may precede a marker, so move on by one and look again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::uint32_t length = bigEndian(bytes, at + 2, 2);
        // C4, C8 and CC lie in the range but aren't frame headers: they are Huffman tables, a
        // reserved code and arithmetic coding conditions.
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 = 9 bytes.
            if (at + 9 > bytes.size()) return false;
            height = bigEndian(bytes, at + 5, 2);
            width = bigEndian(bytes, at + 7, 2);
            return true;
        }
        // The length includes its own two bytes, so a smaller one is malformed. A length of 16
        // moves on 18 bytes, marker included.
        if (length < 2) return false;
        at += 2 + length;
    }
    return false;
}

}  // namespace

// The type comes from the content alone. The bytes are moved into the result unchanged.
std::optional<EmbeddedPicture> sniffPicture(std::string bytes) {
    if (bytes.size() > kArtworkByteLimit) return std::nullopt;
    EmbeddedPicture picture;
    if (isPNG(bytes)) {
        picture.mimeType = "image/png";
        picture.width = bigEndian(bytes, 16, 4);
        picture.height = bigEndian(bytes, 20, 4);
    } else if (jpegSize(bytes, picture.width, picture.height)) {
        picture.mimeType = "image/jpeg";
    } else {
        return std::nullopt;
    }
    picture.bytes = std::move(bytes);
    return picture;
}

std::string artworkFileName(const EmbeddedPicture& picture) {
    // FNV-1a: a name that stays the same for the same bytes; collisions of
    // different pictures of one recording are not a concern at this size.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : picture.bytes) hash = (hash ^ c) * 0x100000001b3ull;
    char name[32];
    // Padded to 16 lower-case digits, so a name always has 20 characters with its extension.
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(name) + (picture.mimeType == "image/png" ? ".png" : ".jpg");
}

// Accepts exactly the form artworkFileName makes. Upper-case digits and path separators are
// refused.
bool isArtworkFileName(std::string_view name) {
    if (name.size() != 20) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.substr(16) == ".png" || name.substr(16) == ".jpg";
}

std::optional<EmbeddedPicture> readPictureFile(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging
    // on a pipe without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // Checked on the open descriptor, so the answer holds for the file being read even if the path
    // is replaced.
    bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kArtworkByteLimit;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        // A read may return less than asked for. If the file has shrunk, the string is cut to what
        // was read.
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return sniffPicture(std::move(bytes));
}

}  // namespace karvona
