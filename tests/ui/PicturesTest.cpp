// Pictures: decode order, alpha, the size cap and failures.
#include "ui/Pictures.h"

#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Pictures, PngRoundTripKeepsRgbaOrderAndSize) {
    ScopedTempDir dir{"qf-pict"};
    // Six RGBA pixels, 3 * 2 * 4 = 24 bytes. The third has alpha 0 but blue 255, so premultiplying
    // or clearing hidden colour would break the byte comparison below.
    const uint8_t px[24] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string path = dir / "p.png";
    ASSERT_TRUE(SavePng(path, px, 3, 2));
    ASSERT_TRUE(SavePng(path, px, 3, 2)); // replaces
    PicturePixels picture;
    ASSERT_TRUE(LoadPicturePixels(path, picture));
    EXPECT_EQ(picture.width, 3);
    EXPECT_EQ(picture.height, 2);
    ASSERT_EQ(picture.rgba.size(), 24u);
    EXPECT_EQ(0, std::memcmp(picture.rgba.data(), px, 24));
    // The parent folders don't exist, and SavePng has to report that instead of creating them.
    EXPECT_FALSE(SavePng(dir / "missing/folder/p.png", px, 3, 2));
}

TEST(Pictures, FailuresFailTheCall) {
    ScopedTempDir dir{"qf-pict"};
    PicturePixels picture;
    EXPECT_FALSE(LoadPicturePixels(dir / "none.png", picture));
    const std::string junk = dir / "junk.png";
    // A complete PNG signature followed by three stray bytes, so the failure has to come from
    // parsing beyond the signature.
    WriteBytes(junk, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});
    EXPECT_FALSE(LoadPicturePixels(junk, picture));
    EXPECT_TRUE(picture.rgba.empty());
    // A header that claims 100000 x 100000 is refused before decoding.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    // Each dimension is big-endian: 65536 + 0x86 * 256 + 0xA0 = 100000. At four bytes a pixel,
    // decoding would need 40 GB.
    const std::string huge = dir / "huge.png";
    WriteBytes(huge, png);
    EXPECT_FALSE(LoadPicturePixels(huge, picture));
}
