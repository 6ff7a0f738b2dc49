// Ultra and UltraZip: LZO1X-compressed raw pixels. Every buffer is sized from
// the rectangle (or the framebuffer), never from a length the agent claims.

#include "rfb/Bytes.h"
#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/Lzo1x.h"

namespace {

// The largest LZO1X output for `size` input bytes.
std::uint64_t lzoBound(std::uint64_t size) { return size + size / 16 + 64 + 3; }

std::size_t roundUp4(std::uint64_t n) { return static_cast<std::size_t>((n + 3) & ~std::uint64_t{3}); }

// Reads `length` compressed bytes and decompresses them into the raw buffer;
// exactly `expected` bytes must come out.
bool readAndDecompress(RfbClient* client, std::uint32_t length, std::uint64_t expected, const char* what,
                       std::uint8_t* target = nullptr) {
    DecoderState& state = decoderState(client);
    if (length > lzoBound(expected)) {
        failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
        return false;
    }
    // The raw buffer is grown even when unused now, so that a steady stream
    // does not allocate once its rectangles stop being full-width.
    if (!state.ultraInput.reserve(roundUp4(length)) || !state.raw.reserve(roundUp4(expected)))
        return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");
    if (!receiveBytes(client, state.ultraInput.data(), length)) return false;
    std::size_t produced = static_cast<std::size_t>(expected);
    const Lzo1xResult result =
        lzo1xDecompress(state.ultraInput.data(), length, target ? target : state.raw.data(), produced);
    if (result != Lzo1xResult::ok) {
        failSession(client, SessionEndCause::corruptData, "%s decompress returned error: %d\n", what, static_cast<int>(result));
        return false;
    }
    if (!target) state.raw.markFilled(produced);
    if (produced != expected) {
        failSession(client, SessionEndCause::corruptData, "Ultra decompressed unexpected amount of data (%d != %d)\n", static_cast<int>(produced),
                       static_cast<int>(expected));
        return false;
    }
    return true;
}

}  // namespace

bool decodeUltra(RfbClient* client, int x, int y, int w, int h) {
    std::uint8_t lengthField[4];
    if (!receiveBytes(client, lengthField, 4)) return false;
    const std::uint32_t length = readU32(lengthField);
    if (length == 0) return true;

    const std::uint64_t size = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * bytesPerPixel(client);
    if (size == 0) {
        diagnosticSink("ultra error: rectangle has 0 uncomressed bytes ((%dw * %dh) * (%d / 8))\n", w, h,
                       client->pixelFormat.bitsPerPixel);
        // The compressed bytes must still leave the stream.
        if (length > lzoBound(0)) return failedFor(client, SessionEndCause::malformedMessage, "an empty Ultra rectangle with compressed data");
        if (!decoderState(client).ultraInput.reserve(length)) return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");
        return receiveBytes(client, decoderState(client).ultraInput.data(), length);
    }
    // Full-width rectangles are decompressed straight into the framebuffer.
    std::uint8_t* const direct = contiguousTarget(client, x, y, w, h);
    if (!readAndDecompress(client, length, size, "ultra", direct)) return false;
    if (direct)
        reportPixels(client, x, y, w, h);
    else
        putRect(client, decoderState(client).raw.data(), x, y, w, h);
    return true;
}

// The header of an UltraZip packet is no rectangle: x counts the
// sub-rectangles and y + w * 65535 is the decompressed size. Each
// sub-rectangle is a 12-byte header and, for Raw, its pixels.
bool decodeUltraZip(RfbClient* client, int x, int y, int w, int h) {
    (void)h;
    std::uint8_t lengthField[4];
    if (!receiveBytes(client, lengthField, 4)) return false;
    const std::uint32_t length = readU32(lengthField);
    if (length == 0) return true;

    const int rectangles = x;
    const std::uint64_t size = static_cast<std::uint64_t>(y) + static_cast<std::uint64_t>(w) * 65535u;
    if (size == 0) {
        failSession(client, SessionEndCause::malformedMessage,
                    "ultrazip error: rectangle has 0 uncomressed bytes (%dy + (%dw * 65535)) (%d rectangles)\n", y, w,
                    rectangles);
        return false;
    }
    // Sub-rectangles of one packet do not overlap: their pixels fit the
    // framebuffer once, plus one header each.
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(client->allocatedWidth) *
                                     static_cast<std::uint64_t>(client->allocatedHeight) * bytesPerPixel(client);
    if (size > frameBytes + 12u * static_cast<std::uint64_t>(rectangles)) {
        failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
        return false;
    }
    if (!readAndDecompress(client, length, size, "ultrazip")) return false;

    const std::uint8_t* p = decoderState(client).raw.data();
    std::uint64_t left = size;
    for (int i = 0; i < rectangles; ++i) {
        if (left < 12) {
            failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
            return false;
        }
        const int sx = readU16(p), sy = readU16(p + 2), sw = readU16(p + 4), sh = readU16(p + 6);
        const std::uint32_t encoding = readU32(p + 8);
        p += 12;
        left -= 12;
        const std::uint64_t bytes = static_cast<std::uint64_t>(sw) * static_cast<std::uint64_t>(sh) * bytesPerPixel(client);
        if (encoding != 0 || bytes > left || !rectInsideFrameBuffer(client, sx, sy, sw, sh)) {
            failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
            return false;
        }
        putRect(client, p, sx, sy, sw, sh);
        p += bytes;
        left -= bytes;
    }
    return true;
}
