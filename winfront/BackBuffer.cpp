#include "winfront/BackBuffer.h"

#include "rfb/RfbClient.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void BackBuffer::reset(int width, int height, std::uint32_t colour) {
    const std::size_t count =
        static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
    if (count > pixels.capacity()) {
        // The old picture goes before the new one is made, so that a resize
        // never holds both; when the allocation fails the picture is empty.
        std::vector<std::uint32_t>().swap(pixels);
        bufferWidth = 0;
        bufferHeight = 0;
        pixels.reserve(count);
    }
    // A picture that is not larger reuses the memory it has.
    pixels.assign(count, colour);
    bufferWidth = std::max(width, 0);
    bufferHeight = std::max(height, 0);
}

void BackBuffer::fill(int x, int y, int w, int h, std::uint32_t colour) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, bufferWidth), y1 = std::min(y + h, bufferHeight);
    if (x0 >= x1 || y0 >= y1) return;
    for (int r = y0; r < y1; ++r) std::fill(row(r) + x0, row(r) + x1, colour);
}

bool BackBuffer::copy(int srcX, int srcY, int w, int h, int dstX, int dstY) {
    if (w <= 0 || h <= 0 || srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0 || srcX + w > bufferWidth ||
        dstX + w > bufferWidth || srcY + h > bufferHeight || dstY + h > bufferHeight)
        return false;
    // Downwards copies walk the rows from the bottom so no source row is
    // overwritten before it is read; memmove handles the overlap in a row.
    const bool down = dstY > srcY;
    for (int i = 0; i < h; ++i) {
        const int r = down ? h - 1 - i : i;
        std::memmove(row(dstY + r) + dstX, row(srcY + r) + srcX, static_cast<std::size_t>(w) * sizeof(std::uint32_t));
    }
    return true;
}

void BackBuffer::convertFrom(const std::uint8_t* framebuffer, int fbWidth, int fbHeight,
                             const PixelConverter& converter, int x, int y, int w, int h) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min({x + w, bufferWidth, fbWidth}), y1 = std::min({y + h, bufferHeight, fbHeight});
    if (!framebuffer || x0 >= x1 || y0 >= y1) return;
    const auto bytes = static_cast<std::size_t>(converter.bytesPerPixel());
    for (int r = y0; r < y1; ++r)
        converter.convertRow(framebuffer + (static_cast<std::size_t>(r) * fbWidth + x0) * bytes, row(r) + x0,
                             x1 - x0);
}

namespace {

// 0x00RRGGBB pixels, little-endian: only the unused byte changes.
void convertSameOrder(const std::uint8_t* s, std::uint32_t* d, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * static_cast<std::size_t>(i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_or_si128(v, opaque));
    }
#endif
    for (; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * static_cast<std::size_t>(i), sizeof v);
        d[i] = v | 0xFF000000u;
    }
}

// 0x00BBGGRR pixels, little-endian (red first in memory): red and blue
// change places.
void convertRedBlueSwapped(const std::uint8_t* s, std::uint32_t* d, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i green = _mm_set1_epi32(0x0000FF00);
    const __m128i lowByte = _mm_set1_epi32(0x000000FF);
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * static_cast<std::size_t>(i)));
        const __m128i red = _mm_slli_epi32(_mm_and_si128(v, lowByte), 16);
        const __m128i blue = _mm_and_si128(_mm_srli_epi32(v, 16), lowByte);
        const __m128i rest = _mm_or_si128(_mm_and_si128(v, green), opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_or_si128(_mm_or_si128(red, blue), rest));
    }
#endif
    for (; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * static_cast<std::size_t>(i), sizeof v);
        d[i] = 0xFF000000u | (v & 0xFFu) << 16 | (v & 0xFF00u) | (v >> 16 & 0xFFu);
    }
}

std::vector<std::uint32_t> channelTable(std::uint32_t max, int placement) {
    std::vector<std::uint32_t> table(max + 1);
    for (std::uint32_t v = 0; v <= max; ++v) table[v] = (max ? v * 255 / max : 0) << placement;
    return table;
}

}  // namespace

PixelConverter::PixelConverter(const PixelFormat& pixelFormat)
    : format(pixelFormat),
      pixelBytes(format.bitsPerPixel / 8 == 4 ? 4 : format.bitsPerPixel / 8 == 2 ? 2 : 1),
      redShift(format.redShift),
      greenShift(format.greenShift),
      blueShift(format.blueShift),
      redMax(format.redMax),
      greenMax(format.greenMax),
      blueMax(format.blueMax) {
    plainBytes = pixelBytes == 4 && redMax == 255 && greenMax == 255 && blueMax == 255;
    if (!plainBytes) {
        redTable = channelTable(redMax, 16);
        greenTable = channelTable(greenMax, 8);
        blueTable = channelTable(blueMax, 0);
    }
}

bool PixelConverter::converts(const PixelFormat& other) const {
    return std::memcmp(&format, &other, sizeof format) == 0;
}

template <int Bytes>
void PixelConverter::convertWithTables(const std::uint8_t* s, std::uint32_t* d, int count) const {
    // Shifts of 32 or more leave nothing of the value, as with the maxima.
    auto field = [](std::uint32_t v, int shift, std::uint32_t max) -> std::uint32_t {
        return shift < 32 ? (v >> shift) & max : 0;
    };
    for (int i = 0; i < count; ++i, s += Bytes) {
        std::uint32_t v = s[0];
        if constexpr (Bytes >= 2) v |= std::uint32_t(s[1]) << 8;
        if constexpr (Bytes == 4) v |= std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24;
        d[i] = 0xFF000000u | redTable[field(v, redShift, redMax)] | greenTable[field(v, greenShift, greenMax)] |
               blueTable[field(v, blueShift, blueMax)];
    }
}

void PixelConverter::convertRow(const std::uint8_t* s, std::uint32_t* d, int count) const {
    if constexpr (std::endian::native == std::endian::little) {
        // The two 32-bit layouts the viewer asks for, in whole vectors.
        if (plainBytes && redShift == 16 && greenShift == 8 && blueShift == 0) {
            convertSameOrder(s, d, count);
            return;
        }
        if (plainBytes && redShift == 0 && greenShift == 8 && blueShift == 16) {
            convertRedBlueSwapped(s, d, count);
            return;
        }
    }
    if (plainBytes && redShift < 32 && greenShift < 32 && blueShift < 32) {
        for (int i = 0; i < count; ++i, s += 4) {
            const std::uint32_t v =
                s[0] | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24;
            d[i] = 0xFF000000u | ((v >> redShift) & 0xFF) << 16 | ((v >> greenShift) & 0xFF) << 8 |
                   ((v >> blueShift) & 0xFF);
        }
        return;
    }
    switch (pixelBytes) {
    case 4: convertWithTables<4>(s, d, count); break;
    case 2: convertWithTables<2>(s, d, count); break;
    default: convertWithTables<1>(s, d, count); break;
    }
}
