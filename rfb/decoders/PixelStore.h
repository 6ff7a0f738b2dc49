#pragma once

// Loading, storing and filling pixels of one size (1, 2 or 4 bytes), for
// the decoders' inner loops.

#include <cstddef>
#include <cstring>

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
