#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfb/RfbClient.h"

// Turns framebuffer pixels of one format into 0xFFRRGGBB, a whole row at a
// time. Each channel is ((pixel >> shift) & max) * 255 / max; pixels are
// little-endian values of 1, 2 or 4 bytes. Building one costs a table per
// channel, so keep it while the format stays.
class PixelConverter {
public:
    explicit PixelConverter(const PixelFormat& pixelFormat);
    bool converts(const PixelFormat& other) const;
    int bytesPerPixel() const { return pixelBytes; }
    void convertRow(const std::uint8_t* source, std::uint32_t* destination, int count) const;

private:
    template <int Bytes>
    void convertWithTables(const std::uint8_t* source, std::uint32_t* destination, int count) const;

    PixelFormat format;
    int pixelBytes;
    int redShift, greenShift, blueShift;
    std::uint32_t redMax, greenMax, blueMax;
    // The channel values already scaled to 0..255 and placed, indexed by the
    // masked channel value.
    std::vector<std::uint32_t> redTable, greenTable, blueTable;
    // 32-bit pixels whose channels are whole bytes need no tables.
    bool plainBytes = false;
};

// The picture of the remote screen that the canvas is painted from: one
// 32-bit value 0xFFRRGGBB per pixel, rows from the top, no padding (the
// layout of a Format_RGB32 image). Not thread-safe: the viewer guards it
// with its drawing lock.
class BackBuffer {
public:
    int width() const { return bufferWidth; }
    int height() const { return bufferHeight; }
    bool empty() const { return pixels.empty(); }
    const std::uint32_t* data() const { return pixels.data(); }
    const std::uint32_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * bufferWidth; }
    std::uint32_t at(int x, int y) const { return row(y)[x]; }

    // A new picture of width x height filled with the colour; the old one is
    // lost. Its memory is reused when the new picture is not larger; a larger
    // one is allocated after the old is released (std::bad_alloc leaves an
    // empty picture).
    void reset(int width, int height, std::uint32_t colour);
    // Fills the rectangle, clipped to the buffer.
    void fill(int x, int y, int w, int h, std::uint32_t colour);
    // Copies a w x h rectangle inside the buffer; false when either rectangle
    // leaves it. Overlapping areas copy as if through a temporary.
    bool copy(int srcX, int srcY, int w, int h, int dstX, int dstY);
    // Converts the rectangle (x, y, w, h) of a framebuffer (`fbWidth` pixels
    // a row, in the converter's format) into the same place here, clipped to
    // both.
    void convertFrom(const std::uint8_t* framebuffer, int fbWidth, int fbHeight, const PixelConverter& converter,
                     int x, int y, int w, int h);

    static constexpr std::uint32_t opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return 0xFF000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
    }

private:
    std::uint32_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * bufferWidth; }

    std::vector<std::uint32_t> pixels;
    int bufferWidth = 0;
    int bufferHeight = 0;
};
