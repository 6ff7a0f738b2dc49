// Tight JPEG is decompressed straight into the framebuffer when the library can
// write the client's 32-bit layout itself, and through decoded RGB and a
// conversion otherwise (and always while the update cache captures). Both
// paths must leave the same framebuffer bytes, and only inside the rectangle.

#include "DecoderHarness.h"
#include "rfb/Encodings.h"
#include "rfb/decoders/DecoderState.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace decodertest;
using encoders::Bytes;
using encoders::Image;

namespace {

constexpr int frameWidth = 80, frameHeight = 60;
constexpr encoders::Rect rect{32, 20, 48, 40};  // reaches the framebuffer's right and bottom edges
constexpr std::uint8_t untouched = 0xA5;

Image picture() {
    const auto layout = encoders::PixelLayout::rgb888();
    Image image(rect.w, rect.h, 4);
    for (int y = 0; y < rect.h; ++y)
        for (int x = 0; x < rect.w; ++x) image.setPixel(x, y, layout.pack(x * 5, 20 + y * 5, 230 - x * 2 - y * 2));
    return image;
}

Bytes jpegRect(const Image& image) {
    encoders::TightEncoder tight(encoders::PixelLayout::rgb888());
    return tight.encode(image, {0, 0, image.width(), image.height()}, encoders::TightEncoder::Mode::Jpeg, 90);
}

struct LayoutCase {
    const char* name;
    int formatIndex;         // into allFormats
    int red, green, blue;    // channel shifts; -1: those of the format
    bool direct;             // whether the JPEG library writes the framebuffer itself
};
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// A session of the case's layout whose framebuffer holds marks, so that any
// write to it shows.
std::unique_ptr<Session> sessionFor(const LayoutCase& c) {
    auto session = std::make_unique<Session>(allFormats[c.formatIndex], frameWidth, frameHeight);
    RfbClient* client = session->client();
    if (c.red >= 0) {
        client->pixelFormat.redShift = static_cast<std::uint8_t>(c.red);
        client->pixelFormat.greenShift = static_cast<std::uint8_t>(c.green);
        client->pixelFormat.blueShift = static_cast<std::uint8_t>(c.blue);
    }
    std::memset(client->pixels, untouched, std::size_t{frameWidth} * frameHeight * session->bytesPerPixel());
    return session;
}

struct Region {
    int x, y, w, h;
    bool operator==(const Region&) const = default;
};
std::vector<Region> reported;

class JpegLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(JpegLayouts, DirectAndConvertedPathsLeaveTheSameBytes) {
    const LayoutCase& c = GetParam();
    const Image image = picture();
    const Bytes wire = jpegRect(image);

    auto live = sessionFor(c);
    static int viewer;
    attachData(live->client(), viewerTag, &viewer);
    reported.clear();
    live->client()->viewer.onPixelRegion = [](RfbClient*, int x, int y, int w, int h) {
        reported.push_back({x, y, w, h});
        return true;
    };
    ASSERT_EQ(live->decode(encoding::tight, rect.x, rect.y, rect.w, rect.h, wire), DecodeResult::Ok);
    const std::vector<Region> once = {{rect.x, rect.y, rect.w, rect.h}};
    EXPECT_EQ(reported, once);
    // The direct path never needs the buffer of decoded RGB.
    EXPECT_EQ(decoderState(live->client()).jpegRgb.size() == 0, c.direct);

    // While the update cache captures, the decoded RGB is converted.
    auto captured = sessionFor(c);
    PacketStore store;
    store.captureInto(captured->extension());
    ASSERT_EQ(captured->decode(encoding::tight, rect.x, rect.y, rect.w, rect.h, wire), DecodeResult::Ok);

    const int bpp = live->bytesPerPixel();
    EXPECT_EQ(std::memcmp(live->client()->pixels, captured->client()->pixels,
                          std::size_t{frameWidth} * frameHeight * static_cast<std::size_t>(bpp)),
              0);

    // Inside the rectangle the picture within JPEG's error, outside nothing written.
    const auto layout = live->layout();
    const int tolerance = 12 + 255 / layout.redMax;
    for (int y = 0; y < frameHeight; ++y)
        for (int x = 0; x < frameWidth; ++x) {
            const std::uint32_t pixel = live->pixel(x, y);
            if (x < rect.x || y < rect.y) {
                std::uint32_t marks = 0;
                std::memset(&marks, untouched, static_cast<std::size_t>(bpp));
                ASSERT_EQ(pixel, marks) << "written outside the rectangle at " << x << "," << y;
                continue;
            }
            int r1, g1, b1, r2, g2, b2;
            encoders::PixelLayout::rgb888().unpack(image.pixel(x - rect.x, y - rect.y), r1, g1, b1);
            layout.unpack(pixel, r2, g2, b2);
            ASSERT_LE(std::max({std::abs(r1 - r2), std::abs(g1 - g2), std::abs(b1 - b2)}), tolerance)
                << "at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegLayouts,
                         ::testing::Values(LayoutCase{"RedAtShift0", 0, 0, 8, 16, true},
                                           LayoutCase{"RedAtShift16", 0, 16, 8, 0, true},
                                           LayoutCase{"RedAtShift24", 0, 24, 16, 8, true},
                                           LayoutCase{"RedAtShift8", 0, 8, 16, 24, true},
                                           LayoutCase{"GreenAndBlueSwapped", 0, 0, 16, 8, false},
                                           LayoutCase{"SixteenBits", 1, -1, -1, -1, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A JPEG whose header reads well but whose scan names Huffman tables that were
// never defined: the decompression itself fails, on the direct path, and the
// rectangle ends with an error.
TEST(JpegDirect, DamagedScanEndsTheRectangleWithAnError) {
    Bytes wire = jpegRect(picture());
    const std::size_t start = 2 + (wire[1] & 0x80 ? (wire[2] & 0x80 ? 2 : 1) : 0);  // control byte, compact length
    ASSERT_EQ(wire[start], 0xFF);
    ASSERT_EQ(wire[start + 1], 0xD8);
    bool damaged = false;
    for (std::size_t i = start + 2; i + 4 < wire.size() && !damaged;) {
        ASSERT_EQ(wire[i], 0xFF);
        if (wire[i + 1] == 0xDA) {
            const int components = wire[i + 4];
            for (int k = 0; k < components; ++k) wire[i + 6 + 2 * static_cast<std::size_t>(k)] = 0x22;
            damaged = true;
        }
        i += 2 + (std::size_t{wire[i + 2]} << 8 | wire[i + 3]);
    }
    ASSERT_TRUE(damaged);

    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, wire.data() + start, static_cast<unsigned long>(wire.size() - start), &w, &h,
                                  &subsampling, &colourspace),
              0);
    tjDestroy(handle);

    Session session(allFormats[0], frameWidth, frameHeight);
    EXPECT_EQ(session.decodeThenClose(7, rect.x, rect.y, rect.w, rect.h, wire), DecodeResult::Failed);
}

}  // namespace
