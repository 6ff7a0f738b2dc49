// Tight, ZRLE and Zlib capture their decompressed output for the update cache
// and replay it without touching the live zlib streams.

#include "DecoderHarness.h"
#include "rfb/Encodings.h"

#include <gtest/gtest.h>

using namespace decodertest;
using encoders::Bytes;
using encoders::Image;
using encoders::Rect;
using Mode = encoders::TightEncoder::Mode;

namespace {

// The packets a capture holds for the bytes of a basic Tight rectangle (no
// filter byte) before its compressed data: one per read, a byte each.
std::vector<Bytes> tightHeaderPackets(const Bytes& wire) {
    const std::size_t size = wire[1] & 0x80 ? (wire[2] & 0x80 ? 4 : 3) : 2;
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < size; ++i) packets.push_back({wire[i]});
    return packets;
}

bool sameFrameBuffer(Session& a, Session& b, int w, int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) return false;
    return true;
}

Image noise(int w, int h, const encoders::PixelLayout& layout, std::uint32_t seed) {
    Image image(w, h, layout.bytesPerPixel());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            image.setPixel(x, y, layout.pack(int(seed >> 8) & 255, int(seed >> 16) & 255, int(seed >> 24)));
        }
    return image;
}

// Captures one rectangle in a first session and replays it in a second one
// whose zlib streams are in another state.
struct CaptureReplayCase {
    const char* name;
    std::int32_t encoding;
    Mode mode;
    int width, height;
};

bool inflates(const CaptureReplayCase& c) { return c.mode != Mode::Jpeg; }

// How a rectangle is cut into packets depends on the inflater (one per
// inflate call for Tight); the replay must draw the same either way.
class CaptureReplay : public ::testing::TestWithParam<std::pair<CaptureReplayCase, InflaterKind>> {};

TEST_P(CaptureReplay, ReplayDrawsWhatWasCaptured) {
    const CaptureReplayCase& c = GetParam().first;
    for (const Format& format : allFormats) {
        SCOPED_TRACE(format.name);
        if (c.mode == Mode::Jpeg && format.pixelBytes == 1) continue;
        Session live(format, c.width, c.height, GetParam().second);
        const Image image = noise(c.width, c.height, live.layout(), 7);
        const Rect r{0, 0, c.width, c.height};
        encoders::TightEncoder tight(live.layout(), 1);
        encoders::ZrleEncoder zrle(live.layout());
        auto encode = [&] {
            return c.encoding == encoding::tight ? tight.encode(image, r, c.mode) : zrle.encode(image, r);
        };

        PacketStore store;
        store.captureInto(live.extension());
        ASSERT_EQ(live.decode(c.encoding, 0, 0, c.width, c.height, encode()), DecodeResult::Ok);
        live.extension().capturing = false;
        ASSERT_GE(store.packets.size(), 2u);

        Session replay(format, c.width, c.height);
        replay.closePeer();  // nothing may come from the socket
        store.replayInto(replay.extension());
        ASSERT_EQ(decodeRectangle(replay.client(), c.encoding, 0, 0, c.width, c.height), DecodeResult::Ok);
        EXPECT_FALSE(store.oversizedRequest);
        EXPECT_EQ(store.next, store.packets.size());
        EXPECT_TRUE(sameFrameBuffer(live, replay, c.width, c.height));
        if (c.mode != Mode::Jpeg) {
            EXPECT_EQ(replay.firstDifference(image, r), -1);
        }
    }
}

// 400 x 300 of noise inflates in many calls per 30000-byte chunk at 32 bits.
const std::vector<CaptureReplayCase> captureReplayCases = {
    {"TightCopySmall", encoding::tight, Mode::Copy, 40, 30},
    {"TightCopyLarge", encoding::tight, Mode::Copy, 400, 300},
    {"TightGradientLarge", encoding::tight, Mode::Gradient, 400, 300},
    {"TightJpeg", encoding::tight, Mode::Jpeg, 64, 48},
    {"Zrle", encoding::zrle, Mode::Auto, 300, 200},
};

INSTANTIATE_TEST_SUITE_P(Encodings, CaptureReplay, ::testing::ValuesIn(withInflaters(captureReplayCases, inflates)),
                         [](const auto& p) { return nameWithInflater(p.param.first.name, p.param, inflates); });

TEST(TightCapture, ShortDataIsCapturedAsRead) {
    Session session(allFormats[0], 8, 8);
    encoders::TightEncoder tight(session.layout());
    const Image image = noise(8, 8, session.layout(), 1);
    const Bytes wire = tight.encode(image, {0, 0, 1, 3}, Mode::Copy);  // 9 bytes of pixels
    PacketStore store;
    store.captureInto(session.extension());
    ASSERT_EQ(session.decode(encoding::tight, 0, 0, 1, 3, wire), DecodeResult::Ok);
    Bytes captured;
    for (const Bytes& p : store.packets) captured.insert(captured.end(), p.begin(), p.end());
    EXPECT_EQ(captured, wire);
}

class TightReplay : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(TightReplay, ResetBitsOfAReplayedRectangleLeaveTheLiveStreamsAlone) {
    const Format& format = allFormats[0];
    const Rect r{0, 0, 64, 64};

    // The entry to replay: a rectangle that asks for all four streams to be reset.
    Session recorder(format, 64, 64);
    encoders::TightEncoder recorderTight(recorder.layout());
    const Image first = noise(64, 64, recorder.layout(), 3);
    PacketStore store;
    store.captureInto(recorder.extension());
    ASSERT_EQ(recorder.decode(encoding::tight, 0, 0, 64, 64, recorderTight.encode(first, r, Mode::Copy, 90, 0x0F)),
              DecodeResult::Ok);

    Session session(format, 64, 64, GetParam());
    encoders::TightEncoder tight(session.layout());
    const Image second = noise(64, 64, session.layout(), 4);
    ASSERT_EQ(session.decode(encoding::tight, 0, 0, 64, 64, tight.encode(second, r, Mode::Copy)), DecodeResult::Ok);

    store.replayInto(session.extension());
    ASSERT_EQ(decodeRectangle(session.client(), encoding::tight, 0, 0, 64, 64), DecodeResult::Ok);
    EXPECT_EQ(session.firstDifference(first, r), -1);
    session.extension().replaying = false;

    // The agent's stream 0 goes on; so must the client's.
    ASSERT_EQ(session.decode(encoding::tight, 0, 0, 64, 64, tight.encode(second, r, Mode::Copy)), DecodeResult::Ok);
    EXPECT_EQ(session.firstDifference(second, r), -1);
}

INSTANTIATE_TEST_SUITE_P(Inflaters, TightReplay, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

TEST(TightEmptyReplay, AnEmptyBlockEndsTheRectangle) {
    Session session(allFormats[0], 64, 64);
    encoders::TightEncoder tight(session.layout());
    const Bytes wire = tight.encode(noise(64, 64, session.layout(), 2), {0, 0, 64, 64}, Mode::Copy);
    PacketStore store;
    // Control byte and compact length as captured, then an empty block.
    store.packets = tightHeaderPackets(wire);
    store.packets.push_back({});
    session.closePeer();
    store.replayInto(session.extension());
    EXPECT_EQ(decodeRectangle(session.client(), encoding::tight, 0, 0, 64, 64), DecodeResult::Ok);
}

// An agent's side of the one deflate stream that Zlib and ZRLE rectangles share.
class SharedStreamAgent {
public:
    explicit SharedStreamAgent(const encoders::PixelLayout& layout) : zrle_(layout) {
        if (deflateInit(&stream_, 6) != Z_OK) throw std::runtime_error("deflateInit failed");
    }
    ~SharedStreamAgent() { deflateEnd(&stream_); }
    SharedStreamAgent(const SharedStreamAgent&) = delete;
    SharedStreamAgent& operator=(const SharedStreamAgent&) = delete;

    Bytes zlib(const Image& image, const Rect& r) { return frame(encoders::encodeRaw(image, r)); }
    Bytes zrle(const Image& image, const Rect& r) {
        zrle_.encode(image, r);
        return frame(zrle_.lastTileData());
    }

private:
    Bytes frame(const Bytes& data) {
        Bytes compressed;
        encoders::deflateSync(stream_, data.data(), data.size(), compressed);
        Bytes out;
        encoders::appendU32(out, std::uint32_t(compressed.size()));
        out.insert(out.end(), compressed.begin(), compressed.end());
        return out;
    }

    z_stream stream_{};
    encoders::ZrleEncoder zrle_;
};

// The agent replays an entry without advancing its compressor, so the viewer's
// replay must leave the shared stream where the live rectangles left it.
class ZlibReplay : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(ZlibReplay, ReplayedZlibRectanglesLeaveTheSharedStreamAlone) {
    // Full-width rectangles inflate into the framebuffer, narrower ones
    // through the raw buffer: both paths.
    for (const Rect r : {Rect{0, 0, 96, 40}, Rect{10, 8, 50, 30}}) {
        SCOPED_TRACE(r.w);
        Session session(allFormats[0], 96, 64, GetParam());
        SharedStreamAgent agent(session.layout());
        const Image entry = noise(96, 64, session.layout(), 11);
        const Image later = noise(96, 64, session.layout(), 12);

        PacketStore store;
        store.captureInto(session.extension());
        ASSERT_EQ(session.decode(encoding::zlib, r.x, r.y, r.w, r.h, agent.zlib(entry, r)), DecodeResult::Ok);
        session.extension().capturing = false;
        ASSERT_EQ(session.decode(encoding::zlib, r.x, r.y, r.w, r.h, agent.zlib(later, r)), DecodeResult::Ok);

        store.replayInto(session.extension());
        ASSERT_EQ(decodeRectangle(session.client(), encoding::zlib, r.x, r.y, r.w, r.h), DecodeResult::Ok);
        EXPECT_EQ(store.next, store.packets.size());
        EXPECT_EQ(session.firstDifference(entry, r), -1);
        session.extension().replaying = false;

        const Image last = noise(96, 64, session.layout(), 13);
        ASSERT_EQ(session.decode(encoding::zlib, r.x, r.y, r.w, r.h, agent.zlib(last, r)), DecodeResult::Ok);
        EXPECT_EQ(session.firstDifference(last, r), -1);
        const Rect whole{0, 0, 96, 64};
        ASSERT_EQ(session.decode(encoding::zrle, 0, 0, 96, 64, agent.zrle(later, whole)), DecodeResult::Ok);
        EXPECT_EQ(session.firstDifference(later, whole), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Inflaters, ZlibReplay, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

TEST(CacheReplay, AFailingCacheSourceFailsTheRectangle) {
    for (std::int32_t rectEncoding : {encoding::zlib, encoding::tight, encoding::zrle}) {
        Session session(allFormats[0], 64, 64);
        encoders::TightEncoder tight(session.layout());
        encoders::ZrleEncoder zrle(session.layout());
        encoders::ZlibEncoder zlib;
        const Image image = noise(64, 64, session.layout(), 2);
        const Rect r{0, 0, 64, 64};
        const Bytes wire = rectEncoding == encoding::tight  ? tight.encode(image, r, Mode::Copy)
                           : rectEncoding == encoding::zrle ? zrle.encode(image, r)
                                                            : zlib.encode(image, r);
        PacketStore store;
        // The header as captured, then nothing.
        store.packets = rectEncoding == encoding::tight ? tightHeaderPackets(wire)
                                                        : std::vector<Bytes>{Bytes(wire.begin(), wire.begin() + 4)};
        session.closePeer();
        store.replayInto(session.extension());
        EXPECT_EQ(decodeRectangle(session.client(), rectEncoding, 0, 0, 64, 64), DecodeResult::Failed) << rectEncoding;
        EXPECT_EQ(store.next, store.packets.size()) << "the header was replayed before the data";
    }
}

}  // namespace
