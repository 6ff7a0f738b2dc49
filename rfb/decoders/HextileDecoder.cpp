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

// A tile with subrectangles is painted in a 16 x 16 buffer and put once;
// a tile of background only is one fill. Each tile takes at most three
// reads: the mask, the colours and count, the subrectangles.
template <typename Pixel>
bool decodeHextileTiles(RfbClient* client, int x, int y, int w, int h) {
    constexpr std::size_t pixelSize = sizeof(Pixel);
    std::uint8_t* const buffer = client->scratch.data();
    static_assert(255 * (pixelSize + 2) + 256 * pixelSize <= scratchSize);
    Pixel* const tile = reinterpret_cast<Pixel*>(buffer + 255 * (pixelSize + 2));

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
            const std::size_t headerSize = ((mask & backgroundSpecified) ? pixelSize : 0) +
                                           ((mask & foregroundSpecified) ? pixelSize : 0) + ((mask & anySubrects) ? 1 : 0);
            std::uint8_t header[2 * pixelSize + 1];
            if (headerSize && !receiveBytes(client, header, headerSize)) return false;
            const std::uint8_t* field = header;
            if (mask & backgroundSpecified) {
                background = loadPixel<Pixel>(field);
                field += pixelSize;
            }
            if (mask & foregroundSpecified) {
                foreground = loadPixel<Pixel>(field);
                field += pixelSize;
            }
            const int count = (mask & anySubrects) ? *field : 0;
            if (count == 0) {
                fillRect(client, tx, ty, tw, th, background);
                continue;
            }

            const bool coloured = mask & subrectsColoured;
            const std::size_t recordSize = coloured ? pixelSize + 2 : 2;
            if (!receiveBytes(client, buffer, static_cast<std::size_t>(count) * recordSize)) return false;
            std::fill_n(tile, tw * th, background);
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
                for (int row = sy; row < sy + sh; ++row) std::fill_n(tile + row * tw + sx, sw, colour);
            }
            putRect(client, reinterpret_cast<const std::uint8_t*>(tile), tx, ty, tw, th);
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
