/*
 * Builds the bytes of an ID3v2.4 tag in memory. Each frame's body is assembled first and then
 * appended with its header to one area, whose final size goes into the tag header. The result
 * stands at the very start of an MP3 file, before the first audio frame.
 */
#include "export/id3_tag.h"

#include <lame/lame.h>

#include <string_view>

namespace karvona {
namespace {

struct FrameRow {
    const char* key;
    const char* id;
};

// Frames are written in the order of this table, not in the key order of the TagSet map.
constexpr FrameRow kFrames[] = {
    {"title", "TIT2"}, {"artist", "TPE1"},      {"album", "TALB"}, {"albumArtist", "TPE2"},
    {"year", "TDRC"},  {"trackNumber", "TRCK"}, {"genre", "TCON"}, {"comment", "COMM"},
};

constexpr std::uint8_t kUTF8Encoding = 0x03;

// Puts 7 bits in each of four bytes and leaves the top bit clear, so a size cannot look like an
// MPEG sync. 257 becomes 00 00 02 01. The four bytes hold 28 bits.
void appendSynchsafe(std::vector<std::uint8_t>& out, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>((size >> 21) & 0x7F));
    out.push_back(static_cast<std::uint8_t>((size >> 14) & 0x7F));
    out.push_back(static_cast<std::uint8_t>((size >> 7) & 0x7F));
    out.push_back(static_cast<std::uint8_t>(size & 0x7F));
}

void appendBytes(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// The id must have four characters. The size counts the body alone, not the 10 header bytes: a
// title "Hi" has a body of 3 bytes (encoding, then two letters) and takes 13 in all. The two zero
// bytes are the frame flags.
void appendFrame(std::vector<std::uint8_t>& area, const char* id, const std::vector<std::uint8_t>& body) {
    appendBytes(area, std::string_view(id, 4));
    appendSynchsafe(area, body.size());
    area.push_back(0x00);
    area.push_back(0x00);
    area.insert(area.end(), body.begin(), body.end());
}

}  // namespace

TagSet tagSetFromJson(const Json& tags) {
    TagSet set;
    if (!tags.is_object()) return set;
    for (auto it = tags.begin(); it != tags.end(); ++it)
        if (it.value().is_string()) set[it.key()] = it.value().get<std::string>();
    return set;
}

std::vector<std::uint8_t> buildID3Tag(const TagSet& tags, const EmbeddedPicture* picture) {
    std::vector<std::uint8_t> area;
    for (const FrameRow& row : kFrames) {
        auto it = tags.find(row.key);
        if (it == tags.end() || it->second.empty()) continue;
        std::vector<std::uint8_t> body{kUTF8Encoding};
        if (std::string_view(row.id) == "COMM") {
            // Language, then an empty description.
            appendBytes(body, "eng");
            body.push_back(0x00);
        }
        appendBytes(body, it->second);
        appendFrame(area, row.id, body);
    }

    std::vector<std::uint8_t> software{kUTF8Encoding};
    appendBytes(software, std::string("Karvona / LAME ") + get_lame_version() + " (native)");
    appendFrame(area, "TSSE", software);

    // The zero ends the description; everything after it up to the frame's end is the address.
    std::vector<std::uint8_t> url{kUTF8Encoding};
    appendBytes(url, "Encoder URL");
    url.push_back(0x00);
    appendBytes(url, kEncoderURL);
    appendFrame(area, "WXXX", url);

    if (picture) {
        // MIME type (ISO-8859-1, ended by a zero), picture type 3 (front
        // cover), an empty description, then the image as it is.
        std::vector<std::uint8_t> body{kUTF8Encoding};
        appendBytes(body, picture->mimeType);
        body.push_back(0x00);
        body.push_back(0x03);
        body.push_back(0x00);
        appendBytes(body, picture->bytes);
        appendFrame(area, "APIC", body);
    }

    // The version bytes 04 00 and the flags come before the size, which leaves out this 10-byte
    // header. The area has to be complete by now, as its size is written ahead of it.
    std::vector<std::uint8_t> tag{'I', 'D', '3', 0x04, 0x00, 0x00};
    appendSynchsafe(tag, area.size());
    tag.insert(tag.end(), area.begin(), area.end());
    return tag;
}

}  // namespace karvona
