#include "core/ViewerParameters.h"

#include <gtest/gtest.h>

TEST(ViewerParameters, PixelLayoutFromColourSetting) {
    const struct {
        std::uint16_t colorDepth;
        PixelLayout layout;
    } cases[] = {
        {4, {2, 1}}, {8, {8, 1}}, {16, {5, 2}}, {100, {8, 4}}, {3, {8, 4}}, {32, {8, 4}}, {0, {8, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(pixelLayoutFor(c.colorDepth), c.layout) << c.colorDepth;
}

TEST(ViewerParameters, DerivedClientSettings) {
    EXPECT_STREQ(encodingListFor(1), "tight zrle copyrect zlib");
    for (std::uint16_t encoder : {0, 2, 3, 65535}) EXPECT_STREQ(encodingListFor(encoder), "zrle tight copyrect zlib");
    EXPECT_FALSE(jpegEnabledFor(8));
    EXPECT_FALSE(jpegEnabledFor(4));
    EXPECT_TRUE(jpegEnabledFor(16));
    EXPECT_TRUE(jpegEnabledFor(100));
    EXPECT_EQ(cacheLimitFor(70000), 4464);
    EXPECT_EQ(cacheLimitFor(300), 300);
}
