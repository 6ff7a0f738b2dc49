// The back buffer: conversion of framebuffer pixels, fills and copies.
#include "winfront/BackBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks pixel conversion against a slow per-channel reference, and a picture buffer against
// values worked out by hand. One helper builds a pixel format from its channel maxima and shifts,
// and another turns one raw value into the opaque 0xAARRGGBB pixel it must become. The converter
// tests run whole rows through PixelConverter and compare each pixel with that reference. The
// buffer tests size a BackBuffer with reset, change it through convertFrom, fill or copy, and read
// it back with at.
PixelFormat format(int bits, int redMax, int greenMax, int blueMax, int redShift, int greenShift, int blueShift) {
    PixelFormat f;
    f.bitsPerPixel = static_cast<std::uint8_t>(bits);
    f.trueColour = 1;
    f.redMax = static_cast<std::uint16_t>(redMax);
    f.greenMax = static_cast<std::uint16_t>(greenMax);
    f.blueMax = static_cast<std::uint16_t>(blueMax);
    f.redShift = static_cast<std::uint8_t>(redShift);
    f.greenShift = static_cast<std::uint8_t>(greenShift);
    f.blueShift = static_cast<std::uint8_t>(blueShift);
    return f;
}

// The conversion as defined pixel by pixel.
std::uint32_t expected(const PixelFormat& f, std::uint32_t v) {
    // Scales a channel to 0..255 by integer division, so the fraction is dropped: 16 of 31 gives
    // 4080 / 31 = 131. A channel whose maximum is 0 yields 0 instead of dividing by zero.
    auto channel = [v](int shift, std::uint32_t max) { return max ? ((v >> shift) & max) * 255 / max : 0; };
    return 0xFF000000u | channel(f.redShift, f.redMax) << 16 | channel(f.greenShift, f.greenMax) << 8 |
           channel(f.blueShift, f.blueMax);
}

TEST(PixelConverterTest, EveryFormatOfTheViewerMatchesTheDefinition) {
    const struct {
        const char* name;
        PixelFormat format;
    } cases[] = {
        {"32-bit, red low", format(32, 255, 255, 255, 0, 8, 16)},
        {"32-bit, red high", format(32, 255, 255, 255, 16, 8, 0)},
        {"16-bit 5-5-5", format(16, 31, 31, 31, 0, 5, 10)},
        {"16-bit 5-6-5", format(16, 31, 63, 31, 11, 5, 0)},
        {"8-bit 3-3-2", format(8, 7, 7, 3, 0, 3, 6)},
        {"8-bit 2-2-2", format(8, 3, 3, 3, 4, 2, 0)},
        {"32-bit, 10-bit channels", format(32, 1023, 1023, 1023, 20, 10, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytes = c.format.bitsPerPixel / 8;
        std::vector<std::uint32_t> values;
        // The product wraps modulo 2^32, which spreads these 10000 values over all 32 bits, so
        // high channels vary as much as low ones.
        for (std::uint32_t v = 0; v < 70000; v += 7) values.push_back(v * 2654435761u);
        std::vector<std::uint8_t> raw;
        // Pixels are laid out with the low byte first; formats narrower than 32 bits keep only the
        // low bytes of each value.
        for (std::uint32_t v : values)
            for (int i = 0; i < bytes; ++i) raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        std::vector<std::uint32_t> out(values.size());
        PixelConverter(c.format).convertRow(raw.data(), out.data(), static_cast<int>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The reference must see only the bits that were stored, 0xFFFF for two bytes. Four
            // bytes are handled apart because shifting a 32-bit 1 by 32 is undefined.
            const std::uint32_t v = bytes == 4 ? values[i] : values[i] & ((1u << (8 * bytes)) - 1);
            ASSERT_EQ(out[i], expected(c.format, v)) << "value " << v;
        }
    }
}

TEST(BackBufferTest, ConvertsARegionClippedToBothBuffers) {
    // A 4 x 3 framebuffer of 32-bit pixels whose value is 0x00BBGGRR with
    // red = x, green = y; the back buffer is smaller.
    const PixelFormat f = format(32, 255, 255, 255, 0, 8, 16);
    std::vector<std::uint8_t> fb;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) fb.insert(fb.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9, 0});
    BackBuffer buffer;
    buffer.reset(3, 2, 0xFF000000u);
    // The 10 x 10 region at (1, 0) reaches past both pictures; what remains is x 1 to 2 and y 0 to
    // 1. Source and target share coordinates, so target (2, 1) comes from bytes 2, 1, 9 and
    // becomes 0xFF020109.
    buffer.convertFrom(fb.data(), 4, 3, PixelConverter(f), 1, 0, 10, 10);
    EXPECT_EQ(buffer.at(0, 0), 0xFF000000u);  // outside the region
    EXPECT_EQ(buffer.at(1, 0), 0xFF010009u);
    EXPECT_EQ(buffer.at(2, 1), 0xFF020109u);
}

TEST(BackBufferTest, FillAndOverlappingCopies) {
    BackBuffer buffer;
    buffer.reset(8, 8, 0);
    // Each pixel holds its own index, y * 8 + x, so a pixel copied from the wrong place shows up.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) buffer.fill(x, y, 1, 1, static_cast<std::uint32_t>(y * 8 + x));
    // Copies are made in duplicates, so the untouched original supplies the expected values.
    // Moving rows 1 to 4 onto rows 3 to 6 needs the last row copied first, or rows 3 and 4 would
    // be overwritten before they are read; the upward move needs the opposite order. The third
    // copy overlaps within a single row.
    BackBuffer down = buffer, up = buffer, right = buffer;
    ASSERT_TRUE(down.copy(1, 1, 4, 4, 2, 3));
    ASSERT_TRUE(up.copy(2, 3, 4, 4, 1, 1));
    ASSERT_TRUE(right.copy(0, 0, 6, 1, 2, 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(down.at(2 + x, 3 + y), buffer.at(1 + x, 1 + y));
            EXPECT_EQ(up.at(1 + x, 1 + y), buffer.at(2 + x, 3 + y));
        }
    for (int x = 0; x < 6; ++x) EXPECT_EQ(right.at(2 + x, 0), buffer.at(x, 0));
    // Columns 5 to 8 would be needed, but the last one is 7. Unlike fill, copy refuses such a
    // rectangle instead of clipping it, and it refuses an empty one too.
    EXPECT_FALSE(buffer.copy(5, 5, 4, 4, 0, 0));  // leaves the buffer
    EXPECT_FALSE(buffer.copy(0, 0, 0, 4, 1, 1));

    buffer.fill(-3, 6, 100, 100, 0xFFABCDEFu);  // clipped
    EXPECT_EQ(buffer.at(0, 7), 0xFFABCDEFu);
    EXPECT_EQ(buffer.at(7, 6), 0xFFABCDEFu);
    // Row 5 lies just above the filled area, so it still holds its index, 5 * 8 + 7 = 47.
    EXPECT_EQ(buffer.at(7, 5), 47u);
}

// The 32-bit layouts go through whole vectors of pixels and the rest one by
// one: every row length and start, aligned or not, converts as defined.
TEST(PixelConverterTest, FullColourRowsOfEveryLengthAndStart) {
    for (const PixelFormat& f : {format(32, 255, 255, 255, 0, 8, 16), format(32, 255, 255, 255, 16, 8, 0)}) {
        const PixelConverter converter(f);
        std::vector<std::uint8_t> raw(4 * 40 + 3);
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
        for (int start = 0; start < 3; ++start)
            for (int count = 0; count <= 13; ++count) {
                // The extra element at the end is a sentinel that shows a write beyond count; with
                // count 0 it is the only element.
                std::vector<std::uint32_t> out(static_cast<std::size_t>(count) + 1, 0x12345678u);
                converter.convertRow(raw.data() + start, out.data(), count);
                for (int i = 0; i < count; ++i) {
                    std::uint32_t v;
                    // Copied bytewise because an odd start leaves the pixel unaligned for a direct
                    // 32-bit read.
                    std::memcpy(&v, raw.data() + start + 4 * i, 4);
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], expected(f, v))
                        << "red shift " << int(f.redShift) << ", start " << start << ", count " << count << ", pixel " << i;
                }
                EXPECT_EQ(out.back(), 0x12345678u) << "written past the row";
            }
    }
}

}  // namespace


namespace {

TEST(BackBufferTest, ASizeThatIsNotLargerReusesThePictureAndRepaintsAllOfIt) {
    BackBuffer picture;
    picture.reset(200, 100, 1);
    const std::uint32_t* memory = picture.data();
    const std::uint32_t colour = BackBuffer::opaque(0, 0, 50);
    // What counts is the number of pixels, not either side: 20 x 1000 needs the same 20000 as the
    // first size. The empty size must keep the memory as well, so that the full size after it
    // still finds it.
    for (const auto& [w, h] : {std::pair{100, 50}, {200, 100}, {20, 1000}, {1, 1}, {0, 0}, {200, 100}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        // Dirties the picture as it stood before the reset, so a pixel that reset failed to
        // repaint would read 2.
        picture.fill(0, 0, 200, 1000, 2);
        picture.reset(w, h, colour);
        EXPECT_EQ(picture.data(), memory);
        ASSERT_EQ(picture.width(), w);
        ASSERT_EQ(picture.height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(picture.at(x, y), colour) << x << "," << y;
    }
    // 30000 pixels exceed the first allocation, so the address may change here and is not
    // compared.
    picture.reset(300, 100, colour);
    EXPECT_EQ(picture.width() * picture.height(), 300 * 100);
    EXPECT_EQ(picture.at(299, 99), colour);
}

}  // namespace
