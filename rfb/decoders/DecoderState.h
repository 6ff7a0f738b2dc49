#pragma once

// Per-connection decoder state and the helpers every decoder shares. Private
// to rfb/decoders.

#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "rfb/decoders/Decoders.h"
#include "rfb/decoders/Inflater.h"
#include "rfb/decoders/JpegDecompressor.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "pixels are stored little-endian, as the client asks the agent for them");

// A buffer that only grows: a steady stream reuses it without allocating.
// New storage is not cleared (that would cost a pass over every new large
// buffer); the buffer remembers how far it has been written so that a
// rectangle can never show uninitialised memory.
class GrowBuffer {
public:
    bool reserve(std::size_t size);
    void release();
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }

    // Records that the first n bytes now hold written data.
    void markFilled(std::size_t n) { filled_ = n > filled_ ? n : filled_; }
    // Zeroes whatever of the first n bytes was never written.
    void clearUnfilled(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t filled_ = 0;
};

// One zlib stream of the connection. The data is inflated raw, with the
// two-byte zlib header checked and skipped here: the streams of this
// protocol are never finished, so the Adler-32 checksum that zlib would keep
// over every output byte is never compared with anything. The engine is
// zlib or ISA-L (`kind`, taken at each start).
class ZStream {
public:
    // Starts the stream if needed; "InflateInit error" on failure.
    bool start();
    bool started() const { return engine_ != nullptr; }
    // Forgets everything inflated so far, as a new stream would.
    bool reset();
    // Ends a started stream; false with the engine's message when it reports
    // an inconsistent stream.
    bool end(const char** error = nullptr);

    // The input and output windows of the next inflate calls.
    void setInput(const std::uint8_t* in, std::size_t n) {
        window_.in = in;
        window_.inLeft = n;
    }
    void setOutput(std::uint8_t* out, std::size_t n) {
        window_.out = out;
        window_.outLeft = n;
    }
    std::size_t inputLeft() const { return window_.inLeft; }
    std::size_t outputLeft() const { return window_.outLeft; }
    // Where the next inflated byte goes.
    std::uint8_t* output() const { return window_.out; }
    // True when the input is used up and nothing inflated from it waits for
    // output space.
    bool drained() const { return window_.inLeft == 0 && !(engine_ && engine_->holdsOutput()); }

    // Inflates the windows as far as they allow; zlib's result codes
    // (Inflater::inflate), and Z_NEED_DICT for a header that asks for a
    // preset dictionary.
    int inflate();
    // The message of the last error, or null.
    const char* message() const;

    InflaterKind kind = defaultInflaterKind();

private:
    std::unique_ptr<Inflater> engine_;
    Inflater::Window window_;
    const char* headerError_ = nullptr;
    int headerRead_ = 0;  // bytes of the zlib header consumed so far (2: all)
    std::uint8_t header_[2] = {0, 0};
};

inline constexpr std::size_t tightChunkSize = 30000;
inline constexpr int maxCursorSide = 1024;

struct DecoderState {
    ~DecoderState();

    // Inflated or decompressed pixels of Zlib, ZRLE and Ultra.
    GrowBuffer raw;
    // Compressed input of Ultra and UltraZip.
    GrowBuffer ultraInput;

    // One stream for Zlib and ZRLE together.
    ZStream zlibStream;

    // Tight: four streams, the filter state and the JPEG decompressor.
    std::array<ZStream, 4> tightStreams{};
    int tightRectWidth = 0;
    int tightPaletteSize = 0;
    std::array<std::uint32_t, 256> tightPalette{};
    GrowBuffer gradientRow;  // previous row, three 16-bit components per pixel
    std::unique_ptr<JpegDecompressor> jpeg;
    GrowBuffer jpegData;
    GrowBuffer jpegRgb;
};

DecoderState& decoderState(RfbClient* client);

inline int bytesPerPixel(const RfbClient* client) { return client->pixelFormat.bitsPerPixel / 8; }

inline bool isReplaying(const RfbClient* client) { return client->extension && client->extension->replaying; }

// Hands decompressed data to the update cache while a fragment is captured.
void captureDecoded(RfbClient* client, const std::uint8_t* data, std::size_t length);

// Reads bytes that the update cache must not store as they are (compressed
// data whose decompressed form is captured instead).
bool receiveUncaptured(RfbClient* client, void* destination, std::size_t n);
// receiveAvailable with capture held off likewise.
const std::uint8_t* receiveAvailableUncaptured(RfbClient* client, std::size_t n, std::size_t& got);

// Inflates n bytes into the stream's current output window; false on an
// error, a dictionary request or input left with no output space.
bool inflateChunk(RfbClient* client, ZStream& stream, const std::uint8_t* in, std::size_t n);

// Records cause as the session's end (unless one came first) and returns
// false: for failures whose diagnostic was given where they happened (a
// buffer or stream that could not be set up).
inline bool failedFor(RfbClient* client, SessionEndCause cause, const char* detail) {
    recordSessionEnd(client, cause, detail);
    return false;
}

template <typename Pixel>
inline Pixel loadPixel(const std::uint8_t* p) {
    Pixel v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Pixel>
inline void storePixel(std::uint8_t* p, Pixel v) {
    std::memcpy(p, &v, sizeof v);
}

// Fills n pixels, four at a time with the last four overlapping: the
// library's fill is a scalar loop at this optimisation level, and the runs
// and subrectangles of real screens are mostly short. Up to eight pixels
// take a fixed number of overlapping stores, with no loop whose end the
// processor would have to guess.
template <typename Pixel>
inline void fillPixels(Pixel* out, std::size_t n, Pixel colour) {
    if constexpr (sizeof(Pixel) == 4) {
        const Pixel quad[4] = {colour, colour, colour, colour};
        if (n < 4) {
            if (n > 0) out[0] = out[(n - 1) / 2] = out[n - 1] = colour;
            return;
        }
        if (n <= 8) {
            std::memcpy(out, quad, sizeof quad);
            std::memcpy(out + n - 4, quad, sizeof quad);
            return;
        }
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) std::memcpy(out + i, quad, sizeof quad);
        if (i < n) std::memcpy(out + n - 4, quad, sizeof quad);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = colour;
}

// Fills `rows` rows of n pixels, `stride` pixels apart. Up to sixteen
// pixels a row take a few overlapping stores chosen once for all rows, so
// that no row loops over its pixels (the glyph strokes of text are mostly
// one to three pixels wide, Hextile's subrectangles at most sixteen).
template <typename Pixel>
inline void fillBlock(Pixel* out, std::size_t stride, std::size_t n, int rows, Pixel colour) {
    if constexpr (sizeof(Pixel) == 4) {
        const Pixel quad[4] = {colour, colour, colour, colour};
        if (n == 0) return;
        if (n < 4) {
            for (int row = 0; row < rows; ++row, out += stride) out[0] = out[(n - 1) / 2] = out[n - 1] = colour;
            return;
        }
        if (n <= 8) {
            for (int row = 0; row < rows; ++row, out += stride) {
                std::memcpy(out, quad, sizeof quad);
                std::memcpy(out + n - 4, quad, sizeof quad);
            }
            return;
        }
        if (n <= 16) {
            for (int row = 0; row < rows; ++row, out += stride) {
                std::memcpy(out, quad, sizeof quad);
                std::memcpy(out + 4, quad, sizeof quad);
                std::memcpy(out + n - 8, quad, sizeof quad);
                std::memcpy(out + n - 4, quad, sizeof quad);
            }
            return;
        }
    }
    for (int row = 0; row < rows; ++row, out += stride) fillPixels(out, n, colour);
}

inline void fillRect(RfbClient* client, int x, int y, int w, int h, std::uint32_t pixel) {
    if (client->callbacks.fillRectangle) client->callbacks.fillRectangle(client, x, y, w, h, pixel);
}

inline void putRect(RfbClient* client, const std::uint8_t* data, int x, int y, int w, int h) {
    if (client->callbacks.putBitmap) client->callbacks.putBitmap(client, data, x, y, w, h);
}

// Converts an 8-bit channel to a pixel component of the client's format.
inline std::uint32_t scaleChannel(std::uint32_t c, std::uint32_t max, int shift) {
    return ((c * max + 127) / 255) << shift;
}

// Whether the framebuffer can be written directly at (x, y, w, h).
inline bool directWritable(const RfbClient* client, int x, int y, int w, int h) {
    return client->pixels && client->allocatedBytesPerPixel == bytesPerPixel(client) &&
           rectInsideFrameBuffer(client, x, y, w, h);
}

// True when the output callbacks are the default ones, so that a decoder may
// write into the framebuffer itself and tell the viewer once.
inline bool usesDefaultOutput(const RfbClient* client) {
    return client->callbacks.fillRectangle == defaultFillRectangle && client->callbacks.putBitmap == defaultPutBitmap;
}

// The viewer notification of pixels a decoder wrote itself.
inline void reportPixels(RfbClient* client, int x, int y, int w, int h) {
    if (!(client->extension && client->extension->directDraw)) notifyPixelRegion(client, x, y, w, h);
}

// Where the pixels of a full-width rectangle start in the framebuffer when
// they may be written there directly (rows are then contiguous); else null.
inline std::uint8_t* contiguousTarget(RfbClient* client, int x, int y, int w, int h) {
    if (x != 0 || w != client->allocatedWidth || !usesDefaultOutput(client) || !directWritable(client, x, y, w, h))
        return nullptr;
    return client->pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * static_cast<std::size_t>(bytesPerPixel(client));
}

bool decodeRre(RfbClient* client, int x, int y, int w, int h);
bool decodeCoRre(RfbClient* client, int x, int y, int w, int h);
bool decodeHextile(RfbClient* client, int x, int y, int w, int h);
bool decodeZlib(RfbClient* client, int x, int y, int w, int h);
bool decodeTight(RfbClient* client, int x, int y, int w, int h);
bool decodeUltra(RfbClient* client, int x, int y, int w, int h);
bool decodeUltraZip(RfbClient* client, int x, int y, int w, int h);
bool decodeZrle(RfbClient* client, int x, int y, int w, int h);
bool decodeCursor(RfbClient* client, bool richCursor, int xhot, int yhot, int w, int h);
