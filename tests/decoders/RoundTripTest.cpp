// Every encoding at every pixel size: the test agent's encoders produce the
// rectangles, a real client decodes them from a socket, and the framebuffer
// must equal the picture pixel for pixel (JPEG within its error); the
// window's picture, kept from what the decoders report, must equal the
// framebuffer after every rectangle.

#include "DecoderHarness.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <map>
#include <memory>

using namespace decodertest;
using encoders::Bytes;
using encoders::Image;
using encoders::Rect;

namespace {

// A Session holds the client and its framebuffer, an Agent the encoders whose zlib streams must
// stay in step with that client. sendRect() encodes one rectangle in the way a Kind names and has
// the session decode it, and roundTrip() does this for a series of rectangles in every pixel
// format. After each one the framebuffer, the window's picture and the unread input are checked.
// Further tests cover large noisy data, stream resets, JPEG and cursor shapes. A new Agent on a
// used Session needs resetDecompressors() first, or the streams no longer match.
constexpr int frameWidth = 200;
constexpr int frameHeight = 150;

// The order matters: inflates() takes everything from TightAuto to TightPalette37 as one range, so
// a new Tight kind belongs between them.
enum class Kind { Raw, Rre, CoRre, Hextile, Zlib, TightAuto, TightCopy, TightExplicitCopy, TightGradient, TightPalette2,
                  TightPalette37, Ultra, UltraZip, Zrle, ZrlePalette2, ZrlePalette4, ZrlePalette16 };

struct KindInfo {
    Kind kind;
    const char* name;
};

const std::vector<KindInfo> allKinds = {
    {Kind::Raw, "Raw"}, {Kind::Rre, "Rre"}, {Kind::CoRre, "CoRre"}, {Kind::Hextile, "Hextile"}, {Kind::Zlib, "Zlib"},
    {Kind::TightAuto, "TightAuto"}, {Kind::TightCopy, "TightCopy"}, {Kind::TightExplicitCopy, "TightExplicitCopy"},
    {Kind::TightGradient, "TightGradient"}, {Kind::TightPalette2, "TightPalette2"},
    {Kind::TightPalette37, "TightPalette37"}, {Kind::Ultra, "Ultra"}, {Kind::UltraZip, "UltraZip"}, {Kind::Zrle, "Zrle"},
    {Kind::ZrlePalette2, "ZrlePalette2"}, {Kind::ZrlePalette4, "ZrlePalette4"}, {Kind::ZrlePalette16, "ZrlePalette16"},
};

// Maps every colour of the picture onto one of n colours.
Image reduceColours(const Image& image, int n, const encoders::PixelLayout& layout) {
    Image out(image.width(), image.height(), image.bytesPerPixel());
    std::vector<std::uint32_t> palette;
    // Wraps each channel to 0..255: entry 0 is (0, 30, 200), entry 1 is (97, 91, 223), entry 3 is
    // (35, 213, 13).
    for (int i = 0; i < n; ++i) palette.push_back(layout.pack((i * 97) & 255, (i * 61 + 30) & 255, (i * 23 + 200) & 255));
    // The product wraps at 32 bits and its upper bits choose the entry, so equal pixels stay equal
    // while similar ones scatter. Pixel value 1 gives 20737779 after the shift: entry 1 of 2, or
    // entry 3 of 4.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            out.setPixel(x, y, palette[(image.pixel(x, y) * 2654435761u >> 7) % static_cast<std::uint32_t>(n)]);
    return out;
}

bool everythingConsumed(Session& session) {
    // Input can wait in two places, the client's own buffer and the socket, and both must be
    // empty. Leftover bytes would be read as the start of the next message.
    if (session.unread() != 0) return false;
    pollfd p{session.client()->socket, POLLIN, 0};
    // With a timeout of 0 poll returns at once, and 0 means nothing to read. Data, a hang-up and
    // an error all count as not consumed.
    return ::poll(&p, 1, 0) == 0;
}

// The per-connection encoders of one session.
struct Agent {
    // One Agent lives as long as its session's streams: each encoder refers back to data it sent
    // in earlier rectangles, which the decoder must have inflated too.
    explicit Agent(const encoders::PixelLayout& layout) : zlib(6), tight(layout), zrle(layout) {}
    encoders::ZlibEncoder zlib;
    encoders::TightEncoder tight;
    encoders::ZrleEncoder zrle;
};

// Encodes r and decodes it; UltraZip sends r as two sub-rectangles.
DecodeResult sendRect(Session& session, Agent& agent, Kind kind, const Image& image, const Rect& r) {
    using Mode = encoders::TightEncoder::Mode;
    // The encodings are given by their numbers on the wire, not by the client's constants, so the
    // test does not depend on those being right.
    switch (kind) {
    case Kind::Raw: return session.decode(0, r.x, r.y, r.w, r.h, encoders::encodeRaw(image, r));
    case Kind::Rre: return session.decode(2, r.x, r.y, r.w, r.h, encoders::encodeRre(image, r));
    case Kind::CoRre: return session.decode(4, r.x, r.y, r.w, r.h, encoders::encodeCoRre(image, r));
    case Kind::Hextile: return session.decode(5, r.x, r.y, r.w, r.h, encoders::encodeHextile(image, r));
    case Kind::Zlib: return session.decode(6, r.x, r.y, r.w, r.h, agent.zlib.encode(image, r));
    case Kind::TightAuto: return session.decode(7, r.x, r.y, r.w, r.h, agent.tight.encode(image, r));
    case Kind::TightCopy: return session.decode(7, r.x, r.y, r.w, r.h, agent.tight.encode(image, r, Mode::Copy));
    case Kind::TightExplicitCopy:
        return session.decode(7, r.x, r.y, r.w, r.h, agent.tight.encode(image, r, Mode::CopyExplicitFilter));
    case Kind::TightGradient: return session.decode(7, r.x, r.y, r.w, r.h, agent.tight.encode(image, r, Mode::Gradient));
    case Kind::TightPalette2:
    case Kind::TightPalette37: return session.decode(7, r.x, r.y, r.w, r.h, agent.tight.encode(image, r, Mode::Palette));
    case Kind::Ultra: return session.decode(9, r.x, r.y, r.w, r.h, encoders::encodeUltra(image, r));
    case Kind::UltraZip: {
        // An odd height gives the lower part the extra row: 97 splits into 48 and 49. A height of
        // 1 splits into 0 and 1, so the one-row strip also sends an empty sub-rectangle.
        const int top = r.h / 2;
        const auto packet = encoders::encodeUltraZip(image, {{r.x, r.y, r.w, top}, {r.x, r.y + top, r.w, r.h - top}});
        // The header fields come from the packet, not from r, since the encoder decides what they
        // hold. The cast makes the number the negative encoding it is as a signed 32-bit value,
        // -65527.
        return session.decode(static_cast<std::int32_t>(0xFFFF0009u), packet.headerX, packet.headerY, packet.headerW,
                              packet.headerH, packet.body);
    }
    case Kind::Zrle:
    case Kind::ZrlePalette2:
    case Kind::ZrlePalette4:
    // The ZRLE kinds send alike; they differ only in how many colours roundTrip() leaves in the
    // picture.
    case Kind::ZrlePalette16: return session.decode(16, r.x, r.y, r.w, r.h, agent.zrle.encode(image, r));
    }
    return DecodeResult::Failed;
}

// The zlib-based encodings run with each inflater.
bool inflates(const KindInfo& k) {
    // Ultra and UltraZip are left out because they compress with LZO, so an inflater makes no
    // difference to them.
    return k.kind == Kind::Zlib || k.kind == Kind::Zrle || (k.kind >= Kind::TightAuto && k.kind <= Kind::TightPalette37);
}

class RoundTrip : public ::testing::TestWithParam<std::pair<KindInfo, InflaterKind>> {};

// Output callbacks of a viewer of its own: the decoders may then not write
// into the framebuffer behind them, and take their buffered paths. Every
// pixel of a rectangle passes through them at least once.
int customFills = 0, customPuts = 0;
// Adds up areas, counting overlaps twice, and is never set back, so roundTrip() compares it before
// and after a rectangle.
long customPixels = 0;
void customFill(RfbClient* client, int x, int y, int w, int h, std::uint32_t pixel) {
    ++customFills;
    customPixels += static_cast<long>(w) * h;
    // Passing the call on to the default keeps the framebuffer up to date, so the same pixel
    // checks work with and without custom callbacks.
    defaultFillRectangle(client, x, y, w, h, pixel);
}
void customPut(RfbClient* client, const std::uint8_t* data, int x, int y, int w, int h) {
    ++customPuts;
    customPixels += static_cast<long>(w) * h;
    defaultPutBitmap(client, data, x, y, w, h);
}

void roundTrip(Kind kind, InflaterKind inflater, bool customCallbacks) {
    for (const Format& format : allFormats) {
        SCOPED_TRACE(format.name);
        Session session(format, frameWidth, frameHeight, inflater);
        session.checkWindowPicture();
        if (customCallbacks) {
            // Set before the first rectangle, so that no pixel gets past the counters.
            session.client()->callbacks.fillRectangle = customFill;
            session.client()->callbacks.putBitmap = customPut;
        }
        // Made once per session and used for all the rectangles; a new one for each would start
        // new streams that the client does not expect.
        Agent agent(session.layout());
        Image image = encoders::makeTestImage(frameWidth, frameHeight, session.layout(), 3);
        // The Palette mode needs a picture of few colours. In Tight two colours take one bit an
        // index and more take a byte, so 2 and 37 reach both forms.
        if (kind == Kind::TightPalette2) image = reduceColours(image, 2, session.layout());
        // Few colours in noise: ZRLE's packed tiles at one, two and four bits an index.
        if (kind == Kind::ZrlePalette2) image = reduceColours(image, 2, session.layout());
        if (kind == Kind::ZrlePalette4) image = reduceColours(image, 4, session.layout());
        if (kind == Kind::ZrlePalette16) image = reduceColours(image, 16, session.layout());
        if (kind == Kind::TightPalette37) image = reduceColours(image, 37, session.layout());

        // An inner rectangle off the tile grid, the whole frame, one at the
        // bottom-right edge (its last tiles cut by the screen's edge), a
        // one-pixel-high strip, a one-pixel-wide column and a single pixel:
        // the zlib streams carry over from one rectangle to the next.
        const Rect rects[] = {{13, 7, 150, 97}, {0, 0, frameWidth, frameHeight}, {131, 60, 69, 90},
                              {5, 149, 190, 1}, {199, 3, 1, 147}, {0, 0, 1, 1}};
        for (const Rect& r : rects) {
            SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << r.x << "," << r.y);
            // A palette holds two colours at least.
            if ((kind == Kind::TightPalette2 || kind == Kind::TightPalette37) && r.w * r.h == 1) continue;
            Rect target = r;
            if (kind == Kind::CoRre && r.w > 255) target.w = 255;
            const long pixelsBefore = customPixels;
            ASSERT_EQ(sendRect(session, agent, kind, image, target), DecodeResult::Ok);
            if (customCallbacks) {
                // At least, not exactly: a decoder may paint a background and then draw smaller
                // rectangles over it, which counts those pixels twice.
                EXPECT_GE(customPixels - pixelsBefore, static_cast<long>(target.w) * target.h)
                    << "pixels written behind the viewer's own callbacks";
            }
            EXPECT_EQ(session.firstDifference(image, target), -1);
            // The window's picture is built from the regions the decoders report, so this fails
            // when pixels are right but their region was not reported.
            EXPECT_EQ(session.windowPictureMismatch(), std::nullopt);
            EXPECT_TRUE(everythingConsumed(session));
        }
    }
}

TEST_P(RoundTrip, DecodesEveryPixelSizeExactly) { roundTrip(GetParam().first.kind, GetParam().second, false); }

TEST_P(RoundTrip, DecodesThroughTheViewersOwnCallbacks) {
    // The counters are global and would otherwise still hold the calls of earlier parameters,
    // letting the check at the end pass by itself.
    customFills = customPuts = 0;
    roundTrip(GetParam().first.kind, GetParam().second, true);
    EXPECT_GT(customFills + customPuts, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, RoundTrip, ::testing::ValuesIn(withInflaters(allKinds, inflates)),
                         [](const auto& p) { return nameWithInflater(p.param.first.name, p.param, inflates); });

class TightRoundTrip : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(TightRoundTrip, FillAndLargeNoisyRectanglesAcrossManyInflateCalls) {
    // 400 x 300 of noise at 32 bits is 360000 filtered bytes: more than one
    // 30000-byte chunk and more than one fill of the output area.
    for (const Format& format : allFormats) {
        SCOPED_TRACE(format.name);
        Session session(format, 400, 300, GetParam());
        encoders::TightEncoder tight(session.layout(), 1);
        Image image(400, 300, session.bytesPerPixel());
        std::uint32_t seed = 99;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x) {
                // The low bits of such a generator repeat after a short period, so the channels
                // are taken from bit 8 upwards. The top channel needs no mask, as the shift leaves
                // only eight bits.
                seed = seed * 1103515245u + 12345u;
                image.setPixel(x, y, session.layout().pack(int(seed >> 8) & 255, int(seed >> 16) & 255, int(seed >> 24)));
            }
        // A block of one colour in the noise, sent on its own after the two full frames.
        image.fill({10, 10, 50, 40}, session.layout().pack(10, 200, 30));
        // Both modes go through the same encoder and session, so the second frame continues with
        // whatever state the first one left.
        for (auto mode : {encoders::TightEncoder::Mode::Copy, encoders::TightEncoder::Mode::Gradient}) {
            ASSERT_EQ(session.decode(7, 0, 0, 400, 300, tight.encode(image, {0, 0, 400, 300}, mode)), DecodeResult::Ok);
            EXPECT_EQ(session.firstDifference(image, {0, 0, 400, 300}), -1);
        }
        const Rect solid{10, 10, 50, 40};
        // No mode is given, so the encoder picks one for an area of a single colour.
        ASSERT_EQ(session.decode(7, solid.x, solid.y, solid.w, solid.h, tight.encode(image, solid)), DecodeResult::Ok);
        EXPECT_EQ(session.firstDifference(image, solid), -1);
    }
}

// A recording starts with fresh decompressors on both sides.
class Decompressors : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(Decompressors, ResetStartsEveryStreamAfresh) {
    Session session(allFormats[0], 64, 64, GetParam());
    const Image image = encoders::makeTestImage(64, 64, session.layout(), 2);
    const Rect r{0, 0, 64, 64};
    // (Zlib and ZRLE share the client's one stream, so an agent uses one of them.)
    auto sendAll = [&](Agent& agent) {
        // Gradient, palette and ZRLE data between them put the client's Tight decompressors and
        // its shared stream to use, so a reset that missed one of these would show in the second
        // round.
        EXPECT_EQ(sendRect(session, agent, Kind::TightGradient, image, r), DecodeResult::Ok);
        EXPECT_EQ(sendRect(session, agent, Kind::TightPalette37, image, r), DecodeResult::Ok);
        EXPECT_EQ(sendRect(session, agent, Kind::Zrle, image, r), DecodeResult::Ok);
    };
    Agent before(session.layout());
    sendAll(before);
    // The reset has to come between the two agents. Without it the client would read the second
    // agent's zlib headers as a continuation of the first one's streams.
    resetDecompressors(session.client());
    Agent after(session.layout());  // the agent starts new streams too
    sendAll(after);
    EXPECT_EQ(session.firstDifference(image, r), -1);
    EXPECT_EQ(session.client()->jpegQuality, 9);  // set by every ZRLE rectangle
}

INSTANTIATE_TEST_SUITE_P(Inflaters, Decompressors, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

TEST_P(TightRoundTrip, StreamResetBitsRestartTheStreams) {
    Session session(allFormats[0], 64, 64, GetParam());
    encoders::TightEncoder tight(session.layout());
    const Image image = encoders::makeTestImage(64, 64, session.layout(), 5);
    const Rect r{0, 0, 64, 64};
    // This rectangle gives the stream a history. Without it the next one would start on a fresh
    // stream anyway, and an ignored reset would go unnoticed.
    ASSERT_EQ(session.decode(7, 0, 0, 64, 64, tight.encode(image, r, encoders::TightEncoder::Mode::Copy)), DecodeResult::Ok);
    // The encoder starts a new stream 0; the decoder must do the same.
    ASSERT_EQ(session.decode(7, 0, 0, 64, 64, tight.encode(image, r, encoders::TightEncoder::Mode::Copy, 90, 0x0F)),
              DecodeResult::Ok);
    // Decoding without an error is not enough, so the pixels are compared as well.
    EXPECT_EQ(session.firstDifference(image, r), -1);
}

INSTANTIATE_TEST_SUITE_P(Inflaters, TightRoundTrip, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

// JPEG is lossy: every channel must come back within the error of the
// compression plus the rounding of the pixel format.
TEST(TightJpegRoundTrip, WithinItsErrorAndRefusedAtEightBits) {
    for (const Format& format : allFormats) {
        SCOPED_TRACE(format.name);
        Session session(format, 96, 80);
        session.checkWindowPicture();
        encoders::TightEncoder tight(session.layout());
        const auto layout = session.layout();
        Image image(96, 80, session.bytesPerPixel());
        // Smooth slopes, which JPEG keeps well. The channels stay within 20..210, 0..237 and
        // 89..175, so nothing is clipped.
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 96; ++x) image.setPixel(x, y, layout.pack(x * 2 + 20, y * 3, 128 + (x - y) / 2));
        const Bytes jpeg = tight.encode(image, {0, 0, 96, 80}, encoders::TightEncoder::Mode::Jpeg, 95);
        // One-byte pixels must be refused with an error, and there is no picture to compare then.
        if (format.pixelBytes == 1) {
            EXPECT_EQ(session.decodeThenClose(7, 0, 0, 96, 80, jpeg), DecodeResult::Failed);
            continue;
        }
        ASSERT_EQ(session.decode(7, 0, 0, 96, 80, jpeg), DecodeResult::Ok);
        // The second term is one step of the red channel, the coarseness of the format: a redMax
        // of 255 allows 13, a redMax of 31 allows 20.
        const int tolerance = 12 + 255 / layout.redMax;
        int worst = 0;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 96; ++x) {
                int r1, g1, b1, r2, g2, b2;
                layout.unpack(image.pixel(x, y), r1, g1, b1);
                layout.unpack(session.pixel(x, y), r2, g2, b2);
                // Keeps the largest error of any channel in the whole picture, so that a failure
                // gives one figure and not one for each pixel.
                worst = std::max({worst, std::abs(r1 - r2), std::abs(g1 - g2), std::abs(b1 - b2)});
            }
        EXPECT_LE(worst, tolerance);
        EXPECT_EQ(session.windowPictureMismatch(), std::nullopt);
        EXPECT_TRUE(everythingConsumed(session));
    }
}

TEST(CursorShapes, RichAndXCursorGiveImageAndMask) {
    struct Seen {
        int xhot = -1, yhot = -1, w = 0, h = 0, bpp = 0;
    };
    // Static because the callback below captures nothing, and a lambda without captures can still
    // reach a static local.
    static Seen seen;
    for (const Format& format : allFormats) {
        SCOPED_TRACE(format.name);
        Session session(format, 32, 32);
        session.client()->callbacks.cursorShape = [](RfbClient*, int xhot, int yhot, int w, int h, int bpp) {
            seen = {xhot, yhot, w, h, bpp};
        };
        const auto layout = session.layout();
        const int w = 11, h = 5;
        const Image image = encoders::makeTestImage(w, h, layout, 8);
        std::vector<std::uint8_t> mask(w * h), bitmap(w * h);
        // The periods 3 and 4 share no factor, so all four pairs of mask and bitmap values occur
        // within 12 pixels; index 9, for instance, is masked out but set. With 11 pixels a row,
        // rows packed to bits do not end on a byte.
        for (std::size_t i = 0; i < mask.size(); ++i) {
            mask[i] = (i % 3) != 0;
            bitmap[i] = (i % 4) == 1;
        }

        // Back to -1 and 0, so that values left from the previous format cannot pass for this
        // one's.
        seen = {};
        ASSERT_TRUE(session.cursor(static_cast<std::int32_t>(0xFFFFFF11u), 3, 2, w, h,
                                   encoders::encodeRichCursor(image, {0, 0, w, h}, mask)));
        EXPECT_EQ(seen.xhot, 3);
        EXPECT_EQ(seen.yhot, 2);
        EXPECT_EQ(seen.w, w);
        EXPECT_EQ(seen.bpp, session.bytesPerPixel());
        const int bpp = session.bytesPerPixel();
        // Pixels are counted row by row: index 25 is column 3 of row 2.
        for (int i = 0; i < w * h; ++i) {
            std::uint32_t v = 0;
            // Only bpp bytes are copied, so v has to start at 0 for the rest of it to compare
            // equal. memcpy also spares the image any alignment.
            std::memcpy(&v, session.client()->cursorImage.get() + i * bpp, static_cast<std::size_t>(bpp));
            ASSERT_EQ(v, image.pixel(i % w, i / w)) << i;
            // The client keeps the mask as one byte a pixel, 0 or 1, however it travelled.
            ASSERT_EQ(session.client()->cursorMask[i], mask[static_cast<std::size_t>(i)]) << i;
        }

        const std::array<std::uint8_t, 3> fg{255, 0, 0}, bg{0, 0, 255};
        ASSERT_TRUE(session.cursor(static_cast<std::int32_t>(0xFFFFFF10u), 1, 1, w, h,
                                   encoders::encodeXCursor(w, h, fg, bg, bitmap, mask)));
        for (int i = 0; i < w * h; ++i) {
            std::uint32_t v = 0;
            std::memcpy(&v, session.client()->cursorImage.get() + i * bpp, static_cast<std::size_t>(bpp));
            // A set bit gives the foreground (red), a clear one the background (blue). This holds
            // for masked-out pixels too, so the whole image is compared.
            ASSERT_EQ(v, bitmap[static_cast<std::size_t>(i)] ? layout.pack(255, 0, 0) : layout.pack(0, 0, 255)) << i;
            ASSERT_EQ(session.client()->cursorMask[i], mask[static_cast<std::size_t>(i)]) << i;
        }
        // Covers both cursor messages: bytes left by the first would also have upset the second.
        EXPECT_TRUE(everythingConsumed(session));
    }
}

}  // namespace
