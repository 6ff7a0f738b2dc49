// RRE and CoRRE: a background colour and single-coloured sub-rectangles,
// with 16-bit (RRE) or 8-bit (CoRRE) coordinates.

#include "tools/encoders/EncoderSupport.h"

#include <stdexcept>

namespace encoders {

namespace {

Bytes encodeRreFamily(const Image& image, const Rect& r, bool compact)
{
    const int bpp = image.bytesPerPixel();
    const std::uint32_t background = mostFrequentColour(image, r);
    const auto subRects = findSubRects(image, r, background);
    Bytes out;
    appendU32(out, std::uint32_t(subRects.size()));
    appendPixel(out, background, bpp);
    for (const SubRect& s : subRects) {
        appendPixel(out, s.colour, bpp);
        if (compact) {
            appendU8(out, std::uint32_t(s.x));
            appendU8(out, std::uint32_t(s.y));
            appendU8(out, std::uint32_t(s.w));
            appendU8(out, std::uint32_t(s.h));
        } else {
            appendU16(out, std::uint32_t(s.x));
            appendU16(out, std::uint32_t(s.y));
            appendU16(out, std::uint32_t(s.w));
            appendU16(out, std::uint32_t(s.h));
        }
    }
    return out;
}

} // namespace

Bytes encodeRre(const Image& image, const Rect& r) { return encodeRreFamily(image, r, false); }

Bytes encodeCoRre(const Image& image, const Rect& r)
{
    if (r.w > 255 || r.h > 255)
        throw std::invalid_argument("CoRRE rectangles are at most 255 x 255");
    return encodeRreFamily(image, r, true);
}

} // namespace encoders
