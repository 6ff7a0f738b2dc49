#include "rfb/FrameBufferOps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool directDraw(const RfbClient* client) { return client->extension && client->extension->directDraw; }

std::uint8_t* pixelAt(RfbClient* client, int x, int y) {
    const std::size_t stride = static_cast<std::size_t>(client->allocatedWidth) * client->allocatedBytesPerPixel;
    return client->pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * client->allocatedBytesPerPixel;
}

// The decoders produce pixels of pixelFormat; the buffer must have been
// allocated for that size.
bool pixelSizeMatches(const RfbClient* client) {
    if (client->pixels && client->pixelFormat.bitsPerPixel / 8 == client->allocatedBytesPerPixel) return true;
    diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

template <typename Pixel>
void fillRows(RfbClient* client, int x, int y, int w, int h, Pixel value) {
    for (int row = 0; row < h; ++row) {
        Pixel* out = reinterpret_cast<Pixel*>(pixelAt(client, x, y + row));
        for (int i = 0; i < w; ++i) out[i] = value;
    }
}

std::uint64_t toMiB(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// Records why the connection ends; the session writes it to the log.
__attribute__((format(printf, 2, 3))) void refuse(RfbClient* client, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    recordSessionEnd(client, SessionEndCause::screenRefused, text);
    viewerLog(client, "%s", text);
}

}  // namespace

void freeFrameBuffer(RfbClient* client) {
    std::free(client->pixels);
    client->pixels = nullptr;
    client->allocatedWidth = 0;
    client->allocatedHeight = 0;
    client->allocatedBytesPerPixel = 0;
}

bool allocateFrameBuffer(RfbClient* client) {
    const int bitsPerPixel = client->pixelFormat.bitsPerPixel;
    // A buffer of the right geometry stays as it is: a size change inside an
    // update has already sized it, and the pixels decoded into it since then
    // must survive the allocation at the end of the update.
    if (client->pixels && client->allocatedWidth == client->width && client->allocatedHeight == client->height &&
        client->allocatedBytesPerPixel * 8 == bitsPerPixel)
        return true;
    freeFrameBuffer(client);
    if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) {
        viewerLog(client, "Unsupported bitsPerPixel: %d\n", bitsPerPixel);
        return false;
    }
    // The agent's size is bounded before the product is formed; the 2^35-bit
    // and 4 GiB limits remain as the last guard.
    const bool sideTooLarge = client->width < 0 || client->height < 0 || client->width > maxFrameBufferSide ||
                              client->height > maxFrameBufferSide;
    const std::uint64_t bits = static_cast<std::uint64_t>(client->width) * static_cast<std::uint64_t>(client->height) *
                               static_cast<std::uint64_t>(bitsPerPixel);
    if (sideTooLarge || bits >= (std::uint64_t{1} << 35) || bits / 8 >= 0xFFFFFFFFu) {
        viewerLog(client, "CRITICAL: cannot allocate buffer, requested size is too large\n");
        return false;
    }
    const std::uint64_t pixelCount =
        static_cast<std::uint64_t>(client->width) * static_cast<std::uint64_t>(client->height);
    const std::uint64_t cost = pixelCount * static_cast<std::uint64_t>(bitsPerPixel / 8 + client->mirrorBytesPerPixel);
    if (client->frameBufferBudget > 0 && cost > client->frameBufferBudget) {
        refuse(client, "remote screen %d x %d refused: it needs %llu MiB, more than the %llu MiB allowed for it",
               client->width, client->height, static_cast<unsigned long long>(toMiB(cost)),
               static_cast<unsigned long long>(client->frameBufferBudget >> 20));
        return false;
    }
    // calloc so that a zero-sized framebuffer still has a valid pointer and a
    // large one is zeroed lazily.
    const std::size_t bytes = static_cast<std::size_t>(bits / 8);
    client->pixels = static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
    if (!client->pixels) {
        viewerLog(client, "CRITICAL: buffer allocation failed, requested size too large or not enough memory?\n");
        refuse(client, "remote screen %d x %d refused: its %llu MiB could not be allocated", client->width,
               client->height, static_cast<unsigned long long>(toMiB(bits / 8)));
        return false;
    }
    client->allocatedWidth = client->width;
    client->allocatedHeight = client->height;
    client->allocatedBytesPerPixel = bitsPerPixel / 8;
    return true;
}

bool rectInsideFrameBuffer(const RfbClient* client, int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= client->allocatedWidth && y + h <= client->allocatedHeight;
}

void defaultPutBitmap(RfbClient* client, const std::uint8_t* data, int x, int y, int w, int h) {
    if (!rectInsideFrameBuffer(client, x, y, w, h)) {
        diagnosticSink("rect out of bounds: %dx%d at (%d, %d)\n", w, h, x, y);
        return;
    }
    if (!pixelSizeMatches(client)) return;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * client->allocatedBytesPerPixel;
    for (int row = 0; row < h; ++row) std::memcpy(pixelAt(client, x, y + row), data + row * rowBytes, rowBytes);
    if (!directDraw(client)) notifyPixelRegion(client, x, y, w, h);
}

void defaultFillRectangle(RfbClient* client, int x, int y, int w, int h, std::uint32_t pixel) {
    if (!rectInsideFrameBuffer(client, x, y, w, h)) {
        diagnosticSink("rect out of bounds: %dx%d at (%d, %d)\n", w, h, x, y);
        return;
    }
    if (!pixelSizeMatches(client)) return;
    switch (client->allocatedBytesPerPixel) {
    case 1: fillRows<std::uint8_t>(client, x, y, w, h, static_cast<std::uint8_t>(pixel)); break;
    case 2: fillRows<std::uint16_t>(client, x, y, w, h, static_cast<std::uint16_t>(pixel)); break;
    default: fillRows<std::uint32_t>(client, x, y, w, h, pixel); break;
    }
    if (!directDraw(client)) notifySolidRegion(client, x, y, w, h);
}

void defaultCopyRectangle(RfbClient* client, int srcX, int srcY, int w, int h, int dstX, int dstY) {
    if (!rectInsideFrameBuffer(client, srcX, srcY, w, h)) {
        diagnosticSink("Source rect out of bounds: %dx%d at (%d, %d)\n", w, h, srcX, srcY);
        return;
    }
    if (!rectInsideFrameBuffer(client, dstX, dstY, w, h)) {
        diagnosticSink("Dest rect out of bounds: %dx%d at (%d, %d)\n", w, h, dstX, dstY);
        return;
    }
    if (!pixelSizeMatches(client)) return;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * client->allocatedBytesPerPixel;
    // Copy bottom-up when the destination lies below the source so that
    // overlapping rows are read before they are overwritten.
    if (dstY > srcY) {
        for (int row = h - 1; row >= 0; --row)
            std::memmove(pixelAt(client, dstX, dstY + row), pixelAt(client, srcX, srcY + row), rowBytes);
    } else {
        for (int row = 0; row < h; ++row)
            std::memmove(pixelAt(client, dstX, dstY + row), pixelAt(client, srcX, srcY + row), rowBytes);
    }
    if (viewerAttached(client) && client->viewer.onCopyRegion)
        client->viewer.onCopyRegion(client, srcX, srcY, w, h, dstX, dstY);
}

bool viewerAttached(RfbClient* client) { return findData(client, viewerTag) != nullptr; }

void notifyPixelRegion(RfbClient* client, int x, int y, int w, int h) {
    if (viewerAttached(client) && client->viewer.onPixelRegion) client->viewer.onPixelRegion(client, x, y, w, h);
}

void notifySolidRegion(RfbClient* client, int x, int y, int w, int h) {
    if (viewerAttached(client) && client->viewer.onSolidRegion) client->viewer.onSolidRegion(client, x, y, w, h);
}

bool defaultAllocateFrameBuffer(RfbClient* client) {
    if (!allocateFrameBuffer(client)) return false;
    if (viewerAttached(client) && client->viewer.onFrameBufferResize)
        client->viewer.onFrameBufferResize(client, client->width, client->height);
    return true;
}
