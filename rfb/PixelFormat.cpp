#include "rfb/RfbClient.h"

PixelFormat pixelFormatFor(int sampleBits, int pixelBytes) {
    // Anything outside the layouts the viewer chooses from is full colour.
    if ((pixelBytes != 1 && pixelBytes != 2 && pixelBytes != 4) ||
        (pixelBytes > 1 && (sampleBits < 1 || sampleBits * 3 > pixelBytes * 8))) {
        sampleBits = 8;
        pixelBytes = 4;
    }
    PixelFormat format;
    format.bitsPerPixel = static_cast<std::uint8_t>(pixelBytes * 8);
    format.bigEndian = 0;
    format.trueColour = 1;
    if (pixelBytes == 1) {
        // One byte per pixel has two fixed layouts: 2-2-2 and BGR 2-3-3.
        if (sampleBits == 2) {
            format.depth = 6;
            format.redMax = format.greenMax = format.blueMax = 3;
            format.redShift = 4;
            format.greenShift = 2;
            format.blueShift = 0;
        } else {
            format.depth = 8;
            format.redMax = 7;
            format.greenMax = 7;
            format.blueMax = 3;
            format.redShift = 0;
            format.greenShift = 3;
            format.blueShift = 6;
        }
        return format;
    }
    const auto max = static_cast<std::uint16_t>((1u << sampleBits) - 1);
    format.depth = static_cast<std::uint8_t>(sampleBits * 3);
    format.redMax = format.greenMax = format.blueMax = max;
    format.redShift = 0;
    format.greenShift = static_cast<std::uint8_t>(sampleBits);
    format.blueShift = static_cast<std::uint8_t>(2 * sampleBits);
    return format;
}

void rebuildPixelFormat(RfbClient* client) {
    ExtensionSettings* extension = client->extension;
    if (!extension) return;
    client->pixelFormat = pixelFormatFor(extension->sampleBits, extension->pixelBytes);
    extension->formatPending = false;
}
