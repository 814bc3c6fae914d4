// Pictures for tracks: what counts as one, and how it is named.

#include <gtest/gtest.h>

#include "library/artwork.h"
#include "support/test_pictures.h"

namespace karvona {
namespace {

using testing::jpegHeader;
using testing::smallPNG;

TEST(Artwork, OnlyPNGAndJPEGPicturesOfBoundedSizeCount) {
    auto png = sniffPicture(smallPNG());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->mimeType, "image/png");
    EXPECT_EQ(png->width, 2u);
    EXPECT_EQ(png->height, 3u);
    auto jpeg = sniffPicture(jpegHeader());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->mimeType, "image/jpeg");
    EXPECT_EQ(jpeg->width, 640u);
    EXPECT_EQ(jpeg->height, 480u);
    for (const std::string& other :
         {std::string("GIF89a\x01\x00\x01\x00", 10), std::string("plain text"), std::string(), smallPNG().substr(0, 20),
          std::string(kArtworkByteLimit + 1, '\x89')})
        EXPECT_FALSE(sniffPicture(other)) << other.substr(0, 12);

    // Named by content, and only names of that form are taken from outside.
    const std::string name = artworkFileName(*png);
    EXPECT_TRUE(isArtworkFileName(name));
    EXPECT_EQ(name.substr(16), ".png");
    EXPECT_EQ(artworkFileName(*sniffPicture(smallPNG())), name);
    for (const char* bad : {"../x.png", "0123456789abcdef.gif", "0123456789ABCDEF.png", "0123456789abcde.png", ""})
        EXPECT_FALSE(isArtworkFileName(bad)) << bad;
}

}  // namespace
}  // namespace karvona
