// Hextile: 16 x 16 tiles, each raw or a background with subrectangles.

#include "rfb/decoders/DecoderState.h"

#include <algorithm>

namespace {

enum : std::uint8_t {
    tileRaw = 1,
    backgroundSpecified = 2,
    foregroundSpecified = 4,
    anySubrects = 8,
    subrectsColoured = 16,
};

template <typename Pixel>
bool decodeHextileTiles(RfbClient* client, int x, int y, int w, int h) {
    constexpr std::size_t pixelSize = sizeof(Pixel);
    // A tile's largest body: 256 raw pixels or 255 coloured subrectangles.
    std::uint8_t* const buffer = client->scratch.data();
    static_assert(255 * (pixelSize + 2) <= scratchSize && 256 * pixelSize <= scratchSize);

    Pixel background = 0, foreground = 0;
    for (int ty = y; ty < y + h; ty += 16) {
        const int th = std::min(16, y + h - ty);
        for (int tx = x; tx < x + w; tx += 16) {
            const int tw = std::min(16, x + w - tx);
            std::uint8_t mask;
            if (!receiveBytes(client, &mask, 1)) return false;
            if (mask & ~0x1Fu) {
                diagnosticSink("Incorrect data received from the server.\n");
                return false;
            }
            if (mask & tileRaw) {
                const std::size_t size = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * pixelSize;
                if (!receiveBytes(client, buffer, size)) return false;
                putRect(client, buffer, tx, ty, tw, th);
                continue;
            }
            std::uint8_t pixel[pixelSize];
            if (mask & backgroundSpecified) {
                if (!receiveBytes(client, pixel, pixelSize)) return false;
                background = loadPixel<Pixel>(pixel);
            }
            fillRect(client, tx, ty, tw, th, background);
            if (mask & foregroundSpecified) {
                if (!receiveBytes(client, pixel, pixelSize)) return false;
                foreground = loadPixel<Pixel>(pixel);
            }
            if (!(mask & anySubrects)) continue;

            std::uint8_t count;
            if (!receiveBytes(client, &count, 1)) return false;
            const bool coloured = mask & subrectsColoured;
            const std::size_t recordSize = coloured ? pixelSize + 2 : 2;
            if (!receiveBytes(client, buffer, count * recordSize)) return false;
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* r = buffer + static_cast<std::size_t>(i) * recordSize;
                Pixel colour = foreground;
                if (coloured) {
                    colour = loadPixel<Pixel>(r);
                    r += pixelSize;
                }
                const int sx = r[0] >> 4, sy = r[0] & 0x0F;
                const int sw = (r[1] >> 4) + 1, sh = (r[1] & 0x0F) + 1;
                if (sx + sw > tw || sy + sh > th) {
                    diagnosticSink("Incorrect data received from the server.\n");
                    return false;
                }
                fillRect(client, tx + sx, ty + sy, sw, sh, colour);
            }
        }
    }
    return true;
}

}  // namespace

bool decodeHextile(RfbClient* client, int x, int y, int w, int h) {
    switch (bytesPerPixel(client)) {
    case 1: return decodeHextileTiles<std::uint8_t>(client, x, y, w, h);
    case 2: return decodeHextileTiles<std::uint16_t>(client, x, y, w, h);
    case 4: return decodeHextileTiles<std::uint32_t>(client, x, y, w, h);
    default: diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel); return false;
    }
}
