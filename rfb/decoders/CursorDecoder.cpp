// Cursor shapes: XCursor (two colours and a bitmap) and RichCursor (pixels),
// both followed by a transparency mask. The rectangle's position is the hot
// spot.

#include "rfb/decoders/DecoderState.h"

#include <memory>
#include <new>
#include <string>

namespace {

// Expands h rows of (w + 7) / 8 bytes, most significant bit first, into one
// byte (0 or 1) per pixel.
void expandBits(const std::uint8_t* rows, int w, int h, std::uint8_t* out) {
    const std::size_t rowBytes = (static_cast<std::size_t>(w) + 7) / 8;
    for (int y = 0; y < h; ++y, rows += rowBytes)
        for (int x = 0; x < w; ++x) *out++ = (rows[x >> 3] >> (7 - (x & 7))) & 1;
}

std::uint32_t rgbToPixel(const PixelFormat& f, const std::uint8_t* rgb) {
    return scaleChannel(rgb[0], f.redMax, f.redShift) | scaleChannel(rgb[1], f.greenMax, f.greenShift) |
           scaleChannel(rgb[2], f.blueMax, f.blueShift);
}

void freeCursor(RfbClient* client) {
    client->cursorImage.reset();
    client->cursorMask.reset();
}

}  // namespace

bool decodeCursor(RfbClient* client, bool richCursor, int xhot, int yhot, int w, int h) {
    if (w <= 0 || h <= 0) return true;
    const int bpp = bytesPerPixel(client);
    if (w > maxCursorSide || h > maxCursorSide || (bpp != 1 && bpp != 2 && bpp != 4)) {
        diagnosticSink("Memory allocation error.\n");
        recordSessionEnd(client, SessionEndCause::malformedMessage,
                         "cursor of " + std::to_string(w) + " x " + std::to_string(h) + " (limit " +
                             std::to_string(maxCursorSide) + ")");
        return false;
    }
    freeCursor(client);
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t bitmapSize = (static_cast<std::size_t>(w) + 7) / 8 * static_cast<std::size_t>(h);
    static_assert((maxCursorSide + 7) / 8 * maxCursorSide <= scratchSize);

    std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[pixels * static_cast<std::size_t>(bpp)]);
    std::unique_ptr<std::uint8_t[]> mask(new (std::nothrow) std::uint8_t[pixels]);
    if (!image || !mask) {
        failSession(client, SessionEndCause::outOfMemory, "Memory allocation error.\n");
        return false;
    }

    if (richCursor) {
        if (!receiveBytes(client, image.get(), pixels * static_cast<std::size_t>(bpp))) return false;
    } else {
        std::uint8_t colours[6];
        if (!receiveBytes(client, colours, sizeof colours)) return false;
        const std::uint32_t foreground = rgbToPixel(client->pixelFormat, colours);
        const std::uint32_t background = rgbToPixel(client->pixelFormat, colours + 3);
        if (!receiveBytes(client, client->scratch.data(), bitmapSize)) return false;
        // The mask area doubles as room for the expanded bitmap.
        expandBits(client->scratch.data(), w, h, mask.get());
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t v = mask[i] ? foreground : background;
            std::memcpy(image.get() + i * static_cast<std::size_t>(bpp), &v, static_cast<std::size_t>(bpp));
        }
    }
    if (!receiveBytes(client, client->scratch.data(), bitmapSize)) return false;
    expandBits(client->scratch.data(), w, h, mask.get());

    client->cursorImage = std::move(image);
    client->cursorMask = std::move(mask);
    if (client->callbacks.cursorShape) client->callbacks.cursorShape(client, xhot, yhot, w, h, bpp);
    return true;
}
