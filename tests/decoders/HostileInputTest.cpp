// Rectangles that no correct agent sends: oversized counts and lengths,
// subrectangles and runs that leave their tile, palette indices past the
// palette, corrupt compressed data. Each must end the rectangle or the
// connection cleanly; under the sanitizer build none may touch memory it does
// not own.

#include "DecoderHarness.h"
#include "rfb/Encodings.h"

#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <zlib.h>

using namespace decodertest;
using encoders::appendPixel;
using encoders::appendU16;
using encoders::appendU32;
using encoders::appendU8;
using encoders::Bytes;
using encoders::Image;

namespace {

// No encoding has this number.
constexpr std::int32_t notAnEncoding = 3;

struct Fixture {
    const char* name;
    int formatIndex;  // into allFormats
    std::int32_t encoding;
    int x, y, w, h;
    Bytes bytes;
    DecodeResult expected;
    // Why the connection ends: a fixture that fails for another reason than
    // the one it was written for (a read past the end instead of the check
    // it aims at) shows here.
    SessionEndCause end;
};

using End = SessionEndCause;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes u8(std::uint32_t v) { Bytes b; appendU8(b, v); return b; }
Bytes u16(std::uint32_t v) { Bytes b; appendU16(b, v); return b; }
Bytes u32(std::uint32_t v) { Bytes b; appendU32(b, v); return b; }
Bytes pixel32(std::uint32_t v) { Bytes b; appendPixel(b, v, 4); return b; }

Bytes deflated(const Bytes& plain) {
    z_stream z{};
    deflateInit(&z, 6);
    Bytes out;
    encoders::deflateSync(z, plain.data(), plain.size(), out);
    deflateEnd(&z);
    return out;
}

// ZRLE rectangle of hand-made tile data at 32 bits (three-byte pixels).
Bytes zrle(const Bytes& tiles) {
    encoders::ZrleEncoder encoder(encoders::PixelLayout::rgb888());
    return encoder.encodeTileData(tiles);
}

Bytes cpixel(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)}; }

Bytes tightCompressed(const Bytes& plain) {
    const Bytes z = deflated(plain);
    Bytes out;
    encoders::appendCompactLength(out, z.size());
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

// An LZO1X packet with its u32 length, as Ultra and UltraZip send it.
Bytes lzoFramed(const Bytes& plain) {
    lzo_init();
    Bytes work(LZO1X_1_MEM_COMPRESS), out(plain.size() + plain.size() / 16 + 67);
    lzo_uint n = out.size();
    lzo1x_1_compress(plain.data(), plain.size(), out.data(), &n, work.data());
    out.resize(n);
    return cat({u32(std::uint32_t(n)), out});
}

Bytes jpegOf(int w, int h) {
    encoders::TightEncoder tight(encoders::PixelLayout::rgb888());
    const Image image = encoders::makeTestImage(w, h, encoders::PixelLayout::rgb888(), 1);
    return tight.encode(image, {0, 0, w, h}, encoders::TightEncoder::Mode::Jpeg);
}

std::vector<Fixture> fixtures() {
    const Bytes red = pixel32(0x0000FF);
    const Bytes zeros64x16(64 * 16 * 4, 0);
    Bytes lzoGarbage(40, 0xEE);
    lzoGarbage[0] = 0x11;

    encoders::Image tile8(8, 8, 4);
    const auto ultraSmall = encoders::encodeUltra(tile8, {0, 0, 8, 8});
    const auto zipOutside = encoders::encodeUltraZip(Image(80, 8, 4), {{60, 0, 20, 8}});

    return {
        // Raw rows that stop part-way: those as wide as the framebuffer go
        // straight into it, narrower ones from the receive buffer.
        {"RawFullWidthCutShort", 0, encoding::raw, 0, 4, 64, 8, Bytes(64 * 4 * 3 + 12, 0x5A), DecodeResult::Failed, End::agentClosed},
        {"RawNarrowCutShort", 0, encoding::raw, 8, 8, 16, 16, Bytes(16 * 4 * 5 + 7, 0x5A), DecodeResult::Failed, End::agentClosed},
        {"RreSubrectOutsideRectangle", 0, encoding::rre, 0, 0, 16, 16, cat({u32(1), red, red, u16(10), u16(0), u16(10), u16(1)}), DecodeResult::Failed, End::malformedMessage},
        {"RreHugeCountTruncated", 0, encoding::rre, 0, 0, 16, 16, cat({u32(0xFFFFFFFF), red, red, u16(0), u16(0), u16(1), u16(1)}), DecodeResult::Failed, End::agentClosed},
        {"CoRreCountWrapsThirtyTwoBits", 0, encoding::coRre, 0, 0, 16, 16, cat({u32(0x40000000), red, red, u8(0), u8(0), u8(1), u8(1)}), DecodeResult::Failed, End::agentClosed},
        {"CoRreSubrectOutsideRectangle", 0, encoding::coRre, 0, 0, 16, 16, cat({u32(1), red, red, u8(250), u8(0), u8(10), u8(1)}), DecodeResult::Failed, End::malformedMessage},
        {"HextileSubrectLeavesTile", 0, encoding::hextile, 0, 0, 8, 8, cat({u8(2 | 8), red, u8(1), u8(0x70), u8(0x30)}), DecodeResult::Failed, End::malformedMessage},
        {"HextileOnePixelSubrectRightOfTile", 0, encoding::hextile, 0, 0, 8, 8, cat({u8(2 | 8), red, u8(1), u8(0x80), u8(0)}), DecodeResult::Failed, End::malformedMessage},
        {"HextileColouredOnePixelSubrectBelowTile", 0, encoding::hextile, 0, 0, 8, 8, cat({u8(2 | 8 | 16), red, u8(1), red, u8(0x08), u8(0)}), DecodeResult::Failed, End::malformedMessage},
        {"HextileUnknownMaskBits", 0, encoding::hextile, 0, 0, 8, 8, cat({u8(0x20)}), DecodeResult::Failed, End::malformedMessage},
        {"HextileRawTileTruncated", 0, encoding::hextile, 0, 0, 8, 8, cat({u8(1), Bytes(100, 1)}), DecodeResult::Failed, End::agentClosed},
        {"ZlibGarbage", 0, encoding::zlib, 0, 0, 16, 16, cat({u32(20), Bytes(20, 0xAB)}), DecodeResult::Failed, End::corruptData},
        {"ZlibMoreThanTheRectangle", 0, encoding::zlib, 0, 0, 16, 8, [&] { const Bytes z = deflated(zeros64x16); return cat({u32(std::uint32_t(z.size())), z}); }(), DecodeResult::Failed, End::malformedMessage},
        {"ZlibLessThanTheRectangle", 0, encoding::zlib, 0, 0, 64, 32, [&] { const Bytes z = deflated(zeros64x16); return cat({u32(std::uint32_t(z.size())), z}); }(), DecodeResult::Failed, End::malformedMessage},
        {"ZlibPresetDictionary", 0, encoding::zlib, 0, 0, 16, 16, cat({u32(6), Bytes{0x78, 0xBB, 0, 0, 0, 1}}), DecodeResult::Failed, End::corruptData},
        {"TightPresetDictionary", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x00), u8(6), Bytes{0x78, 0xBB, 0, 0, 0, 1}}), DecodeResult::Failed, End::corruptData},
        {"TightBadSubencoding", 0, encoding::tight, 0, 0, 8, 8, u8(0xA0), DecodeResult::Failed, End::malformedMessage},
        {"TightUnknownFilter", 0, encoding::tight, 0, 0, 8, 8, cat({u8(0x40), u8(3)}), DecodeResult::Failed, End::malformedMessage},
        {"TightJpegAtEightBits", 2, encoding::tight, 0, 0, 8, 8, jpegOf(8, 8), DecodeResult::Failed, End::malformedMessage},
        {"TightJpegOfAnotherSize", 0, encoding::tight, 0, 0, 16, 16, jpegOf(8, 8), DecodeResult::Failed, End::corruptData},
        {"TightJpegGarbage", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x90), u8(30), Bytes(30, 0x55)}), DecodeResult::Failed, End::corruptData},
        {"TightMoreRowsThanTheRectangle", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x00), tightCompressed(Bytes(16 * 20 * 3, 7))}), DecodeResult::Failed, End::malformedMessage},
        {"TightFewerRowsThanTheRectangle", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x00), tightCompressed(Bytes(16 * 10 * 3, 7))}), DecodeResult::Failed, End::malformedMessage},
        {"TightPartialLastRow", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x00), tightCompressed(Bytes(16 * 16 * 3 - 1, 7))}), DecodeResult::Failed, End::malformedMessage},
        {"TightCompressedGarbage", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x00), u8(40), Bytes(40, 0x99)}), DecodeResult::Failed, End::corruptData},
        {"TightGradientOfZeroWidth", 0, encoding::tight, 0, 0, 0, 16, cat({u8(0x60), u8(2)}), DecodeResult::Ok, End::none},
        {"TightPaletteIndexPastPalette", 0, encoding::tight, 0, 0, 16, 16, cat({u8(0x50), u8(1), u8(2), Bytes(9, 0x40), tightCompressed(Bytes(256, 200))}), DecodeResult::Ok, End::none},
        {"UltraClaimsHugeLength", 0, encoding::ultra, 0, 0, 16, 16, cat({u32(0xFFFFFFF0), Bytes(64, 0)}), DecodeResult::Failed, End::malformedMessage},
        {"UltraGarbage", 0, encoding::ultra, 0, 0, 16, 16, cat({u32(std::uint32_t(lzoGarbage.size())), lzoGarbage}), DecodeResult::Failed, End::corruptData},
        {"UltraZeroLength", 0, encoding::ultra, 0, 0, 16, 16, u32(0), DecodeResult::Ok, End::none},
        {"UltraLessThanTheRectangle", 0, encoding::ultra, 0, 0, 16, 16, ultraSmall, DecodeResult::Failed, End::corruptData},
        {"UltraZipSubrectOutsideFrameBuffer", 0, encoding::ultraZip, zipOutside.headerX, zipOutside.headerY, zipOutside.headerW, zipOutside.headerH, zipOutside.body, DecodeResult::Failed, End::malformedMessage},
        {"UltraZipSizeBeyondFrameBuffer", 0, encoding::ultraZip, 1, 0, 1000, 0, cat({u32(16), Bytes(16, 0)}), DecodeResult::Failed, End::malformedMessage},
        {"UltraZipZeroSize", 0, encoding::ultraZip, 1, 0, 0, 0, cat({u32(16), Bytes(16, 0)}), DecodeResult::Failed, End::malformedMessage},
        {"ZrleInvalidSubencoding", 0, encoding::zrle, 0, 0, 64, 64, zrle({129}), DecodeResult::Ok, End::none},
        {"ZrlePaletteRleIndexPastPalette", 0, encoding::zrle, 0, 0, 8, 8, zrle(cat({u8(130), cpixel(1), cpixel(2), u8(5)})), DecodeResult::Ok, End::none},
        {"ZrlePackedIndexPastPalette", 0, encoding::zrle, 0, 0, 4, 1, zrle(cat({u8(3), cpixel(1), cpixel(2), cpixel(3), u8(0xFF)})), DecodeResult::Ok, End::none},
        {"ZrleTruncatedTile", 0, encoding::zrle, 0, 0, 8, 8, zrle(cat({u8(0), Bytes(20, 1)})), DecodeResult::Ok, End::none},
        {"ZrleRunLongerThanTile", 0, encoding::zrle, 0, 0, 8, 8, zrle(cat({u8(128), cpixel(1), Bytes(40, 255), u8(3)})), DecodeResult::Ok, End::none},
        {"ZrleMoreDataThanTheBuffer", 0, encoding::zrle, 0, 0, 2, 2, zrle(Bytes(200, 1)), DecodeResult::Failed, End::malformedMessage},
        {"ZrleOutsideFrameBuffer", 0, encoding::zrle, 60, 0, 8, 8, zrle({1, 0, 0, 0}), DecodeResult::Failed, End::malformedMessage},
        {"UnknownEncoding", 0, notAnEncoding, 0, 0, 8, 8, {}, DecodeResult::UnknownEncoding, End::none},
        [&] {
            // A sub-rectangle of an encoding other than Raw.
            Bytes plain;
            encoders::appendRectHeader(plain, 0, 0, 8, 8, 5);
            plain.resize(plain.size() + 8 * 8 * 4);
            const int size = int(plain.size());
            return Fixture{"UltraZipNotRaw", 0, encoding::ultraZip, 1, size % 65535, size / 65535, 0, lzoFramed(plain), DecodeResult::Failed, End::malformedMessage};
        }(),
    };
}

// Zlib, Tight and ZRLE fixtures run with each inflater.
bool inflates(const Fixture& f) {
    return f.encoding == encoding::zlib || f.encoding == encoding::tight || f.encoding == encoding::zrle;
}

class HostileInput : public ::testing::TestWithParam<std::pair<Fixture, InflaterKind>> {};

// Also when a rectangle stops part-way, the window shows what the
// framebuffer holds (the viewer shows it until the session's end).
TEST_P(HostileInput, EndsCleanly) {
    const Fixture& f = GetParam().first;
    Session session(allFormats[f.formatIndex], 64, 64, GetParam().second);
    session.checkWindowPicture();
    EXPECT_EQ(session.decodeThenClose(f.encoding, f.x, f.y, f.w, f.h, f.bytes), f.expected);
    EXPECT_STREQ(causeName(session.sessionEnd().cause), causeName(f.end)) << session.sessionEnd().text();
    EXPECT_EQ(session.windowPictureMismatch(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileInput, ::testing::ValuesIn(withInflaters(fixtures(), inflates)),
                         [](const auto& p) { return nameWithInflater(p.param.first.name, p.param, inflates); });

class ZrleTileError : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(ZrleTileError, EarlierTilesStayDrawnAndTheStreamGoesOn) {
    Session session(allFormats[0], 192, 64, GetParam());
    encoders::ZrleEncoder encoder(session.layout());
    // A solid red tile, then a tile of the unused subencoding 129.
    const Bytes bad = encoder.encodeTileData(cat({u8(1), cpixel(0x0000FF), u8(129)}));
    ASSERT_EQ(session.decode(encoding::zrle, 0, 0, 192, 64, bad), DecodeResult::Ok);
    EXPECT_EQ(session.pixel(63, 63), 0x0000FFu);
    EXPECT_EQ(session.pixel(64, 0), 0u);

    // The shared zlib stream is still in step for the next rectangle.
    const Image image = encoders::makeTestImage(192, 64, session.layout(), 4);
    ASSERT_EQ(session.decode(encoding::zrle, 0, 0, 192, 64, encoder.encode(image, {0, 0, 192, 64})), DecodeResult::Ok);
    EXPECT_EQ(session.firstDifference(image, {0, 0, 192, 64}), -1);
}

INSTANTIATE_TEST_SUITE_P(Inflaters, ZrleTileError, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

struct Region {
    int x, y, w, h;
    bool operator==(const Region&) const = default;
};
std::vector<Region> solidRegions;

TEST(ZrleRuns, EachRunIsReportedAsAtMostThreeRectangles) {
    Session session(allFormats[0], 64, 64);
    static int viewer;
    attachData(session.client(), viewerTag, &viewer);
    solidRegions.clear();
    session.client()->viewer.onSolidRegion = [](RfbClient*, int x, int y, int w, int h) {
        solidRegions.push_back({x, y, w, h});
        return true;
    };
    // A 10 x 4 tile at (20, 30): a run of 3 from the row start, a run of 24
    // from mid-row to mid-row two rows down, and the rest.
    encoders::ZrleEncoder encoder(session.layout());
    const Bytes tiles = cat({u8(128), cpixel(1), u8(2), cpixel(2), u8(23), cpixel(3), u8(12)});
    ASSERT_EQ(session.decode(encoding::zrle, 20, 30, 10, 4, encoder.encodeTileData(tiles)), DecodeResult::Ok);
    const std::vector<Region> expected = {
        {20, 30, 3, 1},                                  // run 1
        {23, 30, 7, 1}, {20, 31, 10, 1}, {20, 32, 7, 1}, // run 2
        {27, 32, 3, 1}, {20, 33, 10, 1},                 // run 3
    };
    EXPECT_EQ(solidRegions, expected);
    EXPECT_EQ(session.pixel(26, 32), 2u);
    EXPECT_EQ(session.pixel(27, 32), 3u);

    // A viewer that takes batches hears of the same regions in the same
    // order, also when a tile holds more runs than one batch: a 64 x 64 tile
    // of single pixels, then a 64 x 4 tile of two runs.
    Bytes twoTiles{128};
    for (int i = 0; i < 64 * 64; ++i) {
        const Bytes run = cat({cpixel(static_cast<std::uint32_t>(i % 7)), u8(0)});
        twoTiles.insert(twoTiles.end(), run.begin(), run.end());
    }
    for (const Bytes& part : {u8(128), cpixel(1), u8(99), cpixel(2), u8(155)}) twoTiles.insert(twoTiles.end(), part.begin(), part.end());
    Session batched(allFormats[0], 64, 68);
    attachData(batched.client(), viewerTag, &viewer);
    batched.client()->viewer.onSolidRegion = session.client()->viewer.onSolidRegion;
    encoders::ZrleEncoder batchedEncoder(batched.layout());
    solidRegions.clear();
    ASSERT_EQ(batched.decode(encoding::zrle, 0, 0, 64, 68, batchedEncoder.encodeTileData(twoTiles)), DecodeResult::Ok);
    const std::vector<Region> oneByOne = solidRegions;
    ASSERT_EQ(oneByOne.size(), 4096u + 4u);
    EXPECT_EQ(oneByOne.back(), (Region{0, 66, 64, 2}));
    static std::vector<int> batchSizes;
    batched.client()->viewer.onSolidRegions = [](RfbClient*, const SolidRegion* regions, int count) {
        batchSizes.push_back(count);
        for (int i = 0; i < count; ++i) solidRegions.push_back({regions[i].x, regions[i].y, regions[i].w, regions[i].h});
    };
    solidRegions.clear();
    ASSERT_EQ(batched.decode(encoding::zrle, 0, 0, 64, 68, batchedEncoder.encodeTileData(twoTiles)), DecodeResult::Ok);
    EXPECT_EQ(solidRegions, oneByOne);
    EXPECT_GT(batchSizes.size(), 2u);

    // A viewer that keeps only the decoded area hears of each tile's runs
    // as the one region they cover; a tile that stops part-way reports the
    // rows its runs reached.
    batched.client()->viewer.onRunArea = session.client()->viewer.onSolidRegion;
    solidRegions.clear();
    ASSERT_EQ(batched.decode(encoding::zrle, 0, 0, 64, 68, batchedEncoder.encodeTileData(twoTiles)), DecodeResult::Ok);
    EXPECT_EQ(solidRegions, (std::vector<Region>{{0, 0, 64, 64}, {0, 64, 64, 4}}));
    const Bytes stopsInRowTwo = cat({u8(128), cpixel(1), u8(69), cpixel(2), u8(5), u8(129)});
    solidRegions.clear();
    ASSERT_EQ(batched.decode(encoding::zrle, 0, 0, 64, 68, batchedEncoder.encodeTileData(stopsInRowTwo)), DecodeResult::Ok);
    EXPECT_EQ(solidRegions, (std::vector<Region>{{0, 0, 64, 2}}));
    const Bytes stopsInRowOne = cat({u8(128), cpixel(1), u8(9)});
    solidRegions.clear();
    ASSERT_EQ(batched.decode(encoding::zrle, 0, 0, 64, 68, batchedEncoder.encodeTileData(stopsInRowOne)), DecodeResult::Ok);
    EXPECT_EQ(solidRegions, (std::vector<Region>{{0, 0, 10, 1}}));

    // directDraw: the viewer paints from the framebuffer itself, nothing is reported.
    solidRegions.clear();
    session.extension().directDraw = true;
    ASSERT_EQ(session.decode(encoding::zrle, 20, 30, 10, 4, encoder.encodeTileData(tiles)), DecodeResult::Ok);
    EXPECT_TRUE(solidRegions.empty());
}

// Run-length tiles that end on a row boundary, plain and with a palette: the
// area a viewer that keeps only the decoded area hears of must hold every
// run, or the window keeps showing what was there before.
TEST(ZrleRunArea, TilesEndingOnARowBoundaryReachTheWindowWhole) {
    struct Shape {
        const char* name;
        int w, h;       // the rectangle; its last tile holds the runs
        int runsFromY;  // where that tile starts (the tiles above are solid)
    };
    const Shape shapes[] = {
        {"one row", 10, 1, 0},          {"one row the tile's width", 64, 1, 0}, {"several whole rows", 10, 3, 0},
        {"a whole tile", 64, 64, 0},    {"a partial last tile row", 64, 81, 64}, {"a one-pixel column", 1, 5, 0},
    };
    // Runs of up to 7 pixels in turn of two colours, covering the tile.
    auto runs = [](int pixels, bool palette) {
        Bytes tile = palette ? cat({u8(130), cpixel(0x102030), cpixel(0x405060)}) : u8(128);
        for (int at = 0, i = 0; at < pixels; ++i) {
            const int length = std::min(7, pixels - at);
            const Bytes run = palette ? cat({u8(0x80u | static_cast<unsigned>(i % 2)), u8(length - 1)})
                                      : cat({cpixel(i % 2 ? 0x405060 : 0x102030), u8(length - 1)});
            tile.insert(tile.end(), run.begin(), run.end());
            at += length;
        }
        return tile;
    };
    for (const bool palette : {false, true})
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << shape.name << (palette ? ", palette RLE" : ", plain RLE"));
            Session session(allFormats[0], 70, 90);
            session.checkWindowPicture();
            Bytes tiles;
            if (shape.runsFromY > 0) tiles = cat({u8(1), cpixel(0x0A0B0C)});
            const Bytes last = runs(shape.w * (shape.h - shape.runsFromY), palette);
            tiles.insert(tiles.end(), last.begin(), last.end());
            encoders::ZrleEncoder encoder(session.layout());
            ASSERT_EQ(session.decode(encoding::zrle, 3, 2, shape.w, shape.h, encoder.encodeTileData(tiles)), DecodeResult::Ok);
            EXPECT_EQ(session.unread(), 0u);
            EXPECT_NE(session.pixel(3 + shape.w - 1, 2 + shape.h - 1), 0u);
            EXPECT_EQ(session.windowPictureMismatch(), std::nullopt);
        }
}

TEST(CursorShapes, HostileSizesAndTruncationLeaveNoCursor) {
    for (auto [w, h, size] : {std::tuple{5000, 5000, 16}, std::tuple{1025, 1, 16}, std::tuple{16, 16, 100}}) {
        Session session(allFormats[0], 64, 64);
        EXPECT_FALSE(session.cursorThenClose(encoding::richCursor, 0, 0, w, h, Bytes(std::size_t(size), 1)));
        EXPECT_FALSE(session.client()->cursorImage);
        EXPECT_FALSE(session.client()->cursorMask);
    }
    Session session(allFormats[0], 64, 64);
    EXPECT_TRUE(session.cursorThenClose(encoding::xCursor, 0, 0, 0, 0, {}));
}

TEST(ZlibEmptyRectangle, ShowsTheRawBufferWithoutUninitialisedMemory) {
    Session session(allFormats[0], 64, 64);
    // A large ZRLE rectangle grows the shared raw buffer without filling all of it.
    encoders::ZrleEncoder zrle(session.layout());
    const Image image = encoders::makeTestImage(64, 64, session.layout(), 1);
    ASSERT_EQ(session.decode(encoding::zrle, 0, 0, 64, 64, zrle.encode(image, {0, 0, 64, 64})), DecodeResult::Ok);
    std::memset(session.client()->pixels, 0x5A, 64 * 64 * 4);

    // A Zlib rectangle of length 0 shows the buffer as it stands: inflated
    // tile data at its start, zeros where nothing was ever written.
    ASSERT_EQ(session.decode(encoding::zlib, 0, 0, 64, 64, u32(0)), DecodeResult::Ok);
    const std::uint8_t* shown = session.client()->pixels;
    const Bytes& tiles = zrle.lastTileData();
    EXPECT_EQ(std::memcmp(shown, tiles.data(), tiles.size()), 0);
    for (std::size_t i = tiles.size(); i < 64 * 64 * 4; ++i) ASSERT_EQ(shown[i], 0) << i;
}

}  // namespace
