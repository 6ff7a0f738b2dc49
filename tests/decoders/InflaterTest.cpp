// The inflaters behind the zlib streams. Each rectangle of a stream is
// inflated by calls of its own into an output window of its own, while its
// back-references reach up to 32 KB into the rectangles before it: the
// history must survive from call to call whatever the windows are. Both
// engines must also keep zlib's stream semantics (all output once the input
// is in, sticky errors, reset forgets the history).

#include "DecoderHarness.h"
#include "rfb/Encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace decodertest;
using encoders::Bytes;
using encoders::Image;
using encoders::Rect;
using Mode = encoders::TightEncoder::Mode;

namespace {

// Raw deflate with a sync flush after each piece, as the agents frame their
// rectangles.
class RawDeflater {
public:
    explicit RawDeflater(const Bytes& dictionary = {}) {
        if (deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        if (!dictionary.empty()) deflateSetDictionary(&z_, dictionary.data(), uInt(dictionary.size()));
    }
    ~RawDeflater() { deflateEnd(&z_); }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    Bytes piece(const Bytes& plain) {
        Bytes out;
        encoders::deflateSync(z_, plain.data(), plain.size(), out);
        return out;
    }

private:
    z_stream z_{};
};

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// zlib's deflate reaches back at most 32506 bytes (its window less the
// lookahead); a period just below that makes every match one of almost 32 KB.
constexpr std::size_t period = 32500;

// Consecutive pieces of random data repeating with that period: after the
// first period the data is nothing but references almost 32 KB back, across
// piece boundaries.
std::vector<Bytes> periodicPieces(const std::vector<std::size_t>& sizes) {
    const Bytes block = randomBytes(period, 42);
    std::vector<Bytes> pieces;
    std::size_t offset = 0;
    for (std::size_t size : sizes) {
        Bytes piece(size);
        for (std::size_t i = 0; i < size; ++i) piece[i] = block[(offset + i) % period];
        offset += size;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

constexpr std::uint8_t guard = 0xA5;
constexpr std::size_t guardSize = 64;

struct Inflated {
    int lastResult = Z_OK;  // Z_BUF_ERROR when the piece was inflated as far as it goes
    Bytes output;           // without the guards
    bool guardsIntact = true;
    bool consumedAll = false;
};

// Inflates one piece into a fresh buffer with guard bytes around it, the
// input given in parts of inStep bytes and the output space in windows of
// outStep bytes, until an inflate call can do nothing more or fails.
Inflated inflatePiece(Inflater& inflater, const Bytes& compressed, std::size_t expected, std::size_t inStep,
                      std::size_t outStep) {
    Bytes buffer(guardSize + expected + guardSize, guard);
    std::uint8_t* const start = buffer.data() + guardSize;
    Inflated result;
    Inflater::Window w;
    w.out = start;
    std::size_t given = 0;
    do {
        if (w.inLeft == 0 && given < compressed.size()) {
            w.in = compressed.data() + given;
            w.inLeft = std::min(inStep, compressed.size() - given);
            given += w.inLeft;
        }
        w.outLeft = std::min(outStep, expected - static_cast<std::size_t>(w.out - start));
        result.lastResult = inflater.inflate(w);
    } while (result.lastResult == Z_OK);
    result.consumedAll = given == compressed.size() && w.inLeft == 0 && !inflater.holdsOutput();
    result.output.assign(start, w.out);
    result.guardsIntact = std::all_of(buffer.begin(), buffer.begin() + guardSize, [](std::uint8_t b) { return b == guard; }) &&
                          std::all_of(buffer.end() - guardSize, buffer.end(), [](std::uint8_t b) { return b == guard; });
    return result;
}

std::unique_ptr<Inflater> started(InflaterKind kind) {
    const char* error = nullptr;
    std::unique_ptr<Inflater> inflater = makeInflater(kind, &error);
    if (!inflater) throw std::runtime_error(error ? error : "makeInflater failed");
    return inflater;
}

class InflaterEngine : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(InflaterEngine, BackReferencesReachAcrossCallsIntoFreshOutputWindows) {
    // Small and large pieces, one of exactly the period, one far beyond the
    // engines' internal buffers.
    const std::vector<std::size_t> sizes = {1000, 40000, 7, period, 100, 70000, 5000, 3, 33000, 200000, 1};
    const std::vector<Bytes> pieces = periodicPieces(sizes);
    RawDeflater deflater;
    std::vector<Bytes> compressed;
    std::size_t plainTotal = 0, compressedTotal = 0;
    for (const Bytes& piece : pieces) {
        compressed.push_back(deflater.piece(piece));
        plainTotal += piece.size();
        compressedTotal += compressed.back().size();
    }
    ASSERT_LT(compressedTotal, plainTotal / 5) << "the data must be made of long-distance references";

    struct Steps {
        std::size_t in, out;
    };
    // Everything at once; then input and output in parts, so that an engine
    // that decodes ahead must hold output back from one call to the next.
    for (const Steps steps : {Steps{SIZE_MAX, SIZE_MAX}, Steps{977, 1500}, Steps{50000, 333}}) {
        SCOPED_TRACE(testing::Message() << "input parts " << steps.in << ", output windows " << steps.out);
        const auto inflater = started(GetParam());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "piece " << i << " of " << pieces[i].size() << " bytes");
            const Inflated result = inflatePiece(*inflater, compressed[i], pieces[i].size(), steps.in, steps.out);
            ASSERT_EQ(result.lastResult, Z_BUF_ERROR);
            ASSERT_EQ(result.output.size(), pieces[i].size());
            ASSERT_TRUE(result.output == pieces[i]);
            ASSERT_TRUE(result.guardsIntact);
            ASSERT_TRUE(result.consumedAll) << "a piece must come out whole once its bytes are in";
        }
    }
}

TEST_P(InflaterEngine, ReferencesBeforeTheStreamAreCorruptDataAndTheErrorSticks) {
    // A stream compressed against a preset dictionary refers into it: to an
    // inflater without it, that is a distance beyond everything inflated.
    const Bytes dictionary = randomBytes(2000, 7);
    RawDeflater deflater(dictionary);
    const Bytes compressed = deflater.piece(dictionary);
    const auto inflater = started(GetParam());
    Bytes out(dictionary.size());
    Inflater::Window w{compressed.data(), compressed.size(), out.data(), out.size()};
    ASSERT_EQ(inflater->inflate(w), Z_DATA_ERROR);
    ASSERT_NE(inflater->message(), nullptr);
    EXPECT_STREQ(inflater->message(), "invalid distance too far back");

    const Bytes good = RawDeflater().piece(dictionary);
    Inflater::Window next{good.data(), good.size(), out.data(), out.size()};
    EXPECT_EQ(inflater->inflate(next), Z_DATA_ERROR);

    // Garbage.
    const Bytes garbage(64, 0xFF);
    const auto other = started(GetParam());
    Inflater::Window bad{garbage.data(), garbage.size(), out.data(), out.size()};
    EXPECT_EQ(other->inflate(bad), Z_DATA_ERROR);
    EXPECT_NE(other->message(), nullptr);
}

TEST_P(InflaterEngine, ResetForgetsTheHistory) {
    const std::vector<Bytes> pieces = periodicPieces({period, 20000});
    RawDeflater deflater;
    const Bytes first = deflater.piece(pieces[0]);
    const Bytes second = deflater.piece(pieces[1]);  // all references into the first
    const auto inflater = started(GetParam());
    ASSERT_TRUE(inflatePiece(*inflater, first, pieces[0].size(), SIZE_MAX, SIZE_MAX).output == pieces[0]);
    ASSERT_TRUE(inflater->reset());
    EXPECT_EQ(inflatePiece(*inflater, second, pieces[1].size(), SIZE_MAX, SIZE_MAX).lastResult, Z_DATA_ERROR);

    // After a reset the engine takes a new stream, and forgets an error.
    ASSERT_TRUE(inflater->reset());
    const Bytes fresh = RawDeflater().piece(pieces[1]);
    const Inflated result = inflatePiece(*inflater, fresh, pieces[1].size(), SIZE_MAX, SIZE_MAX);
    EXPECT_TRUE(result.output == pieces[1]);
    EXPECT_EQ(inflater->message(), nullptr);
}

TEST_P(InflaterEngine, AFinishedStreamReportsItsEndAndNothingMore) {
    const Bytes plain = randomBytes(5000, 3);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes compressed(deflateBound(&z, plain.size()));
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = uInt(plain.size());
    z.next_out = compressed.data();
    z.avail_out = uInt(compressed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    compressed.resize(compressed.size() - z.avail_out);
    deflateEnd(&z);

    const auto inflater = started(GetParam());
    Bytes out(plain.size() + 100);
    Inflater::Window w{compressed.data(), compressed.size(), out.data(), out.size()};
    ASSERT_EQ(inflater->inflate(w), Z_STREAM_END);
    EXPECT_EQ(w.outLeft, 100u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    const Bytes more = RawDeflater().piece(plain);
    Inflater::Window after{more.data(), more.size(), w.out, w.outLeft};
    EXPECT_EQ(inflater->inflate(after), Z_STREAM_END);
    EXPECT_EQ(after.outLeft, 100u);
}

INSTANTIATE_TEST_SUITE_P(Inflaters, InflaterEngine, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

// Noise with its rows in one region copied into another, so that the second
// region's rectangle is little but references into the first.
Image noiseWithCopy(int w, int h, const encoders::PixelLayout& layout, const Rect& from, const Rect& to) {
    Image image(w, h, layout.bytesPerPixel());
    std::mt19937 random(5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, layout.pack(int(random() & 255), int(random() & 255), int(random() & 255)));
    for (int y = 0; y < from.h; ++y)
        for (int x = 0; x < from.w; ++x) image.setPixel(to.x + x, to.y + y, image.pixel(from.x + x, from.y + y));
    return image;
}

std::size_t compressedLength(const Bytes& zlibRectangle) {
    return std::size_t(zlibRectangle[0]) << 24 | std::size_t(zlibRectangle[1]) << 16 | std::size_t(zlibRectangle[2]) << 8 |
           zlibRectangle[3];
}

class StreamHistory : public ::testing::TestWithParam<InflaterKind> {};

// Narrow rectangles all inflate into the start of the one raw buffer, full
// width ones into the framebuffer rows they cover: in neither case is the
// previous rectangle's output in front of the next one's.
TEST_P(StreamHistory, ZlibRectanglesReferAlmost32KBackIntoEarlierRectangles) {
    Session session(allFormats[0], 160, 230, GetParam());
    const Rect a{0, 0, 80, 100}, small{100, 100, 5, 5}, b{80, 0, 80, 100};
    const Rect wideA{0, 120, 160, 50}, wideB{0, 180, 160, 50};
    Image image = noiseWithCopy(160, 230, session.layout(), a, b);
    for (int y = 0; y < wideA.h; ++y) std::memcpy(image.row(wideB.y + y), image.row(wideA.y + y), 160 * 4);

    encoders::ZlibEncoder zlib;
    struct Step {
        Rect r;
        bool copy;  // sent as references into an earlier rectangle
    };
    // 32000 bytes of A, 100 of the small one, then B: its references reach
    // 32100 bytes back. The wide copy reaches 32000 bytes back.
    for (const Step& step : {Step{a, false}, Step{small, false}, Step{b, true}, Step{wideA, false}, Step{wideB, true}}) {
        const Rect& r = step.r;
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << r.x << "," << r.y);
        const Bytes wire = zlib.encode(image, r);
        const std::size_t raw = std::size_t(r.w) * std::size_t(r.h) * 4;
        EXPECT_EQ(compressedLength(wire) < raw / 10, step.copy) << compressedLength(wire) << " bytes";
        ASSERT_EQ(session.decode(encoding::zlib, r.x, r.y, r.w, r.h, wire), DecodeResult::Ok);
        EXPECT_EQ(session.firstDifference(image, r), -1);
    }
}

// Tight's four streams each keep their own history while the others are used
// and reset; a reset bit restarts only its own stream.
TEST_P(StreamHistory, TightStreamsKeepTheirOwnHistoryAcrossOtherStreamsAndResets) {
    Session session(allFormats[0], 200, 200, GetParam());
    const Rect a{0, 0, 100, 100}, b{100, 0, 100, 100}, c{0, 100, 100, 100}, d{100, 100, 100, 100};
    Image image = noiseWithCopy(200, 200, session.layout(), a, b);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) image.setPixel(d.x + x, d.y + y, image.pixel(a.x + x, a.y + y));
    Image palette = image;  // c in a few colours, for the palette stream
    for (int y = c.y; y < c.y + c.h; ++y)
        for (int x = c.x; x < c.x + c.w; ++x) palette.setPixel(x, y, session.layout().pack(x * 40 % 256, y % 3 * 100, 7));

    encoders::TightEncoder tight(session.layout());
    struct Step {
        const char* what;
        const Image& image;
        Rect r;
        Mode mode;
        int resets;
        bool copy;  // sent as references into an earlier rectangle of its stream
    };
    const Step steps[] = {
        {"copy A on stream 0", image, a, Mode::Copy, 0, false},
        {"gradient C on stream 2", image, c, Mode::Gradient, 0, false},
        {"palette C on stream 1", palette, c, Mode::Palette, 0, false},
        {"copy B: 30000 bytes back on stream 0", image, b, Mode::Copy, 0, true},
        {"gradient C after resetting stream 2", image, c, Mode::Gradient, 0x4, false},
        {"copy D: stream 0 untouched by that reset", image, d, Mode::Copy, 0, true},
        {"copy B after resetting streams 0 and 1", image, b, Mode::Copy, 0x3, false},
        {"palette C on the restarted stream 1", palette, c, Mode::Palette, 0, false},
        {"copy D into the restarted stream 0", image, d, Mode::Copy, 0, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes wire = tight.encode(step.image, step.r, step.mode, 90, step.resets);
        if (step.mode == Mode::Copy) {
            EXPECT_EQ(wire.size() < 2000, step.copy) << wire.size() << " bytes";
        }
        ASSERT_EQ(session.decode(encoding::tight, step.r.x, step.r.y, step.r.w, step.r.h, wire), DecodeResult::Ok);
        EXPECT_EQ(session.firstDifference(step.image, step.r), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Inflaters, StreamHistory, ::testing::ValuesIn(availableInflaters()), inflaterParamName);

}  // namespace
