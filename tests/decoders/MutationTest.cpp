// Valid rectangles with a few bytes changed or cut off: whatever a decoder
// makes of them, it must not write outside its rectangle (and, under the
// sanitizer build, must not touch memory it does not own).

#include "DecoderHarness.h"
#include "rfb/Encodings.h"

#include <gtest/gtest.h>

#include <random>

using namespace decodertest;
using encoders::Bytes;
using encoders::Image;
using encoders::Rect;

namespace {

// Each round encodes a test picture's rectangle, damages the bytes, decodes them into a
// framebuffer filled with a known pattern and then looks for changes around the rectangle. Whether
// the decoder succeeds or fails does not matter, only where it wrote. Every round has a session of
// its own, so a broken zlib stream cannot spoil the next one. ZRLE is damaged inside encode(),
// before compression, the others after encoding.
constexpr int frameWidth = 64, frameHeight = 48;
// The same byte four times, so it matches the memset below at every pixel size once masked: 0x5A5A
// at two bytes.
constexpr std::uint32_t canary = 0x5A5A5A5Au;
// Leaves a margin on all four sides (9 left, 15 right, 7 above, 11 below), so a stray write in any
// direction can be seen.
const Rect target{9, 7, 40, 30};

struct Case {
    const char* name;
    std::int32_t encoding;
};

const std::vector<Case> cases = {
    {"Rre", encoding::rre},     {"CoRre", encoding::coRre}, {"Hextile", encoding::hextile}, {"Zlib", encoding::zlib},
    {"Tight", encoding::tight}, {"Ultra", encoding::ultra}, {"Zrle", encoding::zrle},
};

// Zlib, Tight and ZRLE run with each inflater.
bool inflates(const Case& c) {
    return c.encoding == encoding::zlib || c.encoding == encoding::tight || c.encoding == encoding::zrle;
}

Bytes encode(std::int32_t rectEncoding, const Image& image, const encoders::PixelLayout& layout, int variant,
             std::mt19937& random) {
    switch (rectEncoding) {
    case encoding::rre: return encoders::encodeRre(image, target);
    case encoding::coRre: return encoders::encodeCoRre(image, target);
    case encoding::hextile: return encoders::encodeHextile(image, target);
    case encoding::zlib: return encoders::ZlibEncoder().encode(image, target);
    case encoding::tight: {
        using Mode = encoders::TightEncoder::Mode;
        const Mode modes[] = {Mode::Fill, Mode::Copy, Mode::Palette, Mode::Gradient, Mode::Jpeg};
        // The round number picks the mode, so 60 rounds give each of the five modes 12 turns.
        Mode mode = modes[variant % 5];
        // The decoder refuses JPEG at 8 bits a pixel.
        if (mode == Mode::Jpeg && layout.bitsPerPixel == 8) mode = Mode::Copy;
        Image small = image;
        if (mode == Mode::Palette)  // three colours
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) small.setPixel(x, y, std::uint32_t((x / 3 + y) % 3));
        return encoders::TightEncoder(layout).encode(small, target, mode);
    }
    case encoding::ultra: return encoders::encodeUltra(image, target);
    default: {
        // Damage the tile data itself, not the zlib wrapping around it.
        encoders::ZrleEncoder zrle(layout);
        // This first pass serves only to get the tile data. The damaged tiles are compressed by a
        // new encoder, whose stream starts afresh like the session's, so inflating succeeds and
        // the damage reaches the tile parser.
        zrle.encode(image, target);
        Bytes tiles = zrle.lastTileData();
        for (int i = 0; i < 3; ++i) tiles[random() % tiles.size()] = static_cast<std::uint8_t>(random());
        return encoders::ZrleEncoder(layout).encodeTileData(tiles);
    }
    }
}

class Mutation : public ::testing::TestWithParam<std::pair<Case, InflaterKind>> {};

TEST_P(Mutation, NeverWritesOutsideItsRectangle) {
    const std::int32_t rectEncoding = GetParam().first.encoding;
    std::mt19937 random(1234);
    for (const Format* format : {&allFormats[0], &allFormats[1], &allFormats[2]}) {
        SCOPED_TRACE(format->name);
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(round);
            Session session(*format, frameWidth, frameHeight, GetParam().second);
            const auto layout = session.layout();
            const Image image = encoders::makeTestImage(frameWidth, frameHeight, layout, std::uint32_t(round));
            Bytes bytes = encode(rectEncoding, image, layout, round, random);
            if (rectEncoding != encoding::zrle) {
                // Mostly the headers, where sizes and counts live.
                const int flips = 1 + int(random() % 3);
                for (int i = 0; i < flips; ++i) {
                    // About half of the changes fall in the first 24 bytes, or in the whole
                    // rectangle if it is shorter.
                    const std::size_t span = (random() % 2) ? std::min<std::size_t>(bytes.size(), 24) : bytes.size();
                    bytes[random() % span] = static_cast<std::uint8_t>(random());
                }
            }
            // One round in four is also cut short, ZRLE included, to anything from nothing to one
            // byte less than the whole.
            if (random() % 4 == 0) bytes.resize(random() % bytes.size());

            std::memset(session.client()->pixels, 0x5A, std::size_t(frameWidth) * frameHeight * session.bytesPerPixel());
            const DecodeResult result =
                session.decodeThenClose(rectEncoding, target.x, target.y, target.w, target.h, bytes);
            // Success and failure are both fine, but an unknown encoding would mean that no
            // decoder saw the bytes.
            EXPECT_NE(result, DecodeResult::UnknownEncoding);
            // Shifting a 32-bit value by 32 is undefined, so four-byte pixels get their mask
            // written out.
            const std::uint32_t mask = session.bytesPerPixel() == 4 ? 0xFFFFFFFFu : (1u << (8 * session.bytesPerPixel())) - 1;
            for (int y = 0; y < frameHeight; ++y)
                for (int x = 0; x < frameWidth; ++x) {
                    // The far edges are exclusive: columns 9 to 48 and rows 7 to 36 are inside.
                    const bool inside = x >= target.x && x < target.x + target.w && y >= target.y && y < target.y + target.h;
                    if (!inside) {
                        ASSERT_EQ(session.pixel(x, y), canary & mask) << "written at " << x << "," << y;
                    }
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, Mutation, ::testing::ValuesIn(withInflaters(cases, inflates)),
                         [](const auto& p) { return nameWithInflater(p.param.first.name, p.param, inflates); });

}  // namespace
