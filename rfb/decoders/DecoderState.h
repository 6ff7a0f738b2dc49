#pragma once

// Per-connection decoder state and the helpers every decoder shares. Private
// to rfb/decoders.

#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "rfb/decoders/Decoders.h"
#include "rfb/decoders/GrowBuffer.h"
#include "rfb/decoders/JpegDecompressor.h"
#include "rfb/decoders/PixelStore.h"
#include "rfb/decoders/ZStream.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "pixels are stored little-endian, as the client asks the agent for them");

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
