/*
 * Checks the bytes that buildID3Tag produces and the text that tagSetFromJson picks out of JSON.
 * The tag tests pass the bytes through framesOf, which steps from frame to frame by the stored
 * sizes, and compare the ids, size bytes or bodies it returns. The walk holds expectations of its
 * own, so a wrong header or size fails whichever test called it.
 */
#include <gtest/gtest.h>

#include <lame/lame.h>

#include <string>
#include <vector>

#include "export/id3_tag.h"

namespace karvona {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sizes in ID3v2.4 carry seven bits per byte, so the shifts go in steps of 7: 0x00 0x00 0x02 0x01
// reads as 2 * 128 + 1 = 257. Four bytes must be there from `at` on.
std::size_t synchsafe(const Bytes& b, std::size_t at) {
    return std::size_t{b[at]} << 21 | std::size_t{b[at + 1]} << 14 | std::size_t{b[at + 2]} << 7 | b[at + 3];
}

struct Frame {
    std::string id;
    Bytes sizeBytes;
    Bytes body;
};

// Walks the frames of a tag, checking the header and the frame sizes on the way.
std::vector<Frame> framesOf(const Bytes& tag) {
    std::vector<Frame> frames;
    EXPECT_GE(tag.size(), 10u);
    EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 6), (Bytes{'I', 'D', '3', 0x04, 0x00, 0x00}));
    EXPECT_EQ(synchsafe(tag, 6), tag.size() - 10);
    std::size_t at = 10;
    // A frame header takes ten bytes as well: four of id, four of size and two of flags. The
    // stored size counts the body alone.
    while (at + 10 <= tag.size()) {
        Frame frame;
        frame.id.assign(tag.begin() + at, tag.begin() + at + 4);
        frame.sizeBytes.assign(tag.begin() + at + 4, tag.begin() + at + 8);
        EXPECT_EQ(tag[at + 8], 0x00);
        EXPECT_EQ(tag[at + 9], 0x00);
        const std::size_t size = synchsafe(tag, at + 4);
        frame.body.assign(tag.begin() + at + 10, tag.begin() + at + 10 + size);
        frames.push_back(frame);
        at += 10 + size;
    }
    EXPECT_EQ(at, tag.size()) << "no filler after the last frame";
    return frames;
}

std::vector<std::string> idsOf(const std::vector<Frame>& frames) {
    std::vector<std::string> ids;
    for (const auto& f : frames) ids.push_back(f.id);
    return ids;
}

TEST(ID3TagTest, AnEmptyTagSetGivesTheTwoEncoderFrames) {
    const auto frames = framesOf(buildID3Tag({}));
    ASSERT_EQ(idsOf(frames), (std::vector<std::string>{"TSSE", "WXXX"}));
    EXPECT_EQ(frames[0].body, bytesOf(std::string("\x03Karvona / LAME ") + get_lame_version() + " (native)"));
    // The literal is split after \x03 because the E that follows is a hex digit and would be read
    // as part of the escape. The zero byte comes from its own string, since a plain literal would
    // be cut off there.
    EXPECT_EQ(frames[1].body, bytesOf(std::string("\x03") + "Encoder URL" + std::string(1, '\0') + kEncoderURL));
}

TEST(ID3TagTest, WritesTheEightKeysInTableOrderAndSkipsTheRest) {
    struct Case {
        const char* name;
        TagSet tags;
        std::vector<std::string> ids;
    } cases[] = {
        {"title only", {{"title", "A"}}, {"TIT2", "TSSE", "WXXX"}},
        {"every key, listed out of order",
         {{"comment", "c"},
          {"genre", "g"},
          {"trackNumber", "3/9"},
          {"year", "2024"},
          {"albumArtist", "aa"},
          {"album", "al"},
          {"artist", "ar"},
          {"title", "t"}},
         {"TIT2", "TPE1", "TALB", "TPE2", "TDRC", "TRCK", "TCON", "COMM", "TSSE", "WXXX"}},
        {"empty values and a foreign key",
         {{"title", ""}, {"artist", "Ar"}, {"album", ""}, {"composer", "Co"}},
         {"TPE1", "TSSE", "WXXX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(idsOf(framesOf(buildID3Tag(c.tags))), c.ids);
    }
}

TEST(ID3TagTest, SizesAreSynchsafeAndBodiesUTF8) {
    const std::string title(200, 't');
    const std::string artist = "Мой Исполнитель · 東京";
    const auto tag = buildID3Tag({{"title", title}, {"artist", artist}, {"comment", "hi"}});
    const auto frames = framesOf(tag);
    ASSERT_EQ(idsOf(frames), (std::vector<std::string>{"TIT2", "TPE1", "COMM", "TSSE", "WXXX"}));

    // One encoding byte and 200 letters make 201, which is 1 * 128 + 0x49. A plain big-endian size
    // would end in 0xC9.
    EXPECT_EQ(frames[0].sizeBytes, (Bytes{0x00, 0x00, 0x01, 0x49}));
    EXPECT_EQ(frames[0].body, bytesOf("\x03" + title));
    EXPECT_EQ(frames[1].body, bytesOf("\x03" + artist));
    // One encoding byte, three of language, the zero that closes an empty description and two of
    // text make 7.
    EXPECT_EQ(frames[2].sizeBytes, (Bytes{0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ(frames[2].body, (Bytes{0x03, 'e', 'n', 'g', 0x00, 'h', 'i'}));
    // The tag size itself is synchsafe too: past 127 bytes its low byte never
    // has the top bit set.
    for (int i = 6; i < 10; ++i) EXPECT_LT(tag[i], 0x80);
}

TEST(ID3TagTest, TagSetsFromJsonKeepOnlyText) {
    const Json tags = {{"title", "T"}, {"year", 2024}, {"artist", nullptr}, {"genre", "Jazz"}};
    // The number is dropped, not turned into "2024".
    EXPECT_EQ(tagSetFromJson(tags), (TagSet{{"title", "T"}, {"genre", "Jazz"}}));
    EXPECT_EQ(tagSetFromJson(Json::array()), TagSet{});
}

}  // namespace
}  // namespace karvona
