#pragma once

// Helpers the encoders share: deflate streams, raw pixel rows and the
// single-coloured sub-rectangles of RRE, CoRRE and Hextile. Private to
// tools/encoders.

#include "tools/encoders/Encoders.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace encoders {

// Starts a deflate stream at the given compression level.
void initDeflate(z_stream& stream, int level);

// Compresses data with the connection's deflate stream and frames it as Zlib
// and ZRLE rectangles carry it: a 32-bit length, then the compressed bytes.
Bytes deflateWithLength(z_stream& stream, const Bytes& data);

// The pixels of the rectangle, row after row, as the image stores them.
Bytes rawPixels(const Image& image, const Rect& r);

// The colour most pixels of the rectangle have (the smallest value on a tie).
std::uint32_t mostFrequentColour(const Image& image, const Rect& r);

struct SubRect {
    int x, y, w, h; // relative to the rectangle
    std::uint32_t colour;
};

// Covers every non-background pixel with single-coloured rectangles, greedily
// growing each one right, then down.
std::vector<SubRect> findSubRects(const Image& image, const Rect& r, std::uint32_t background);

} // namespace encoders
