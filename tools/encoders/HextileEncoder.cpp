#include "tools/encoders/EncoderSupport.h"

#include <algorithm>

namespace encoders {

Bytes encodeHextile(const Image& image, const Rect& r)
{
    enum { Raw = 1, BackgroundSpecified = 2, ForegroundSpecified = 4, AnySubrects = 8, SubrectsColoured = 16 };
    const int bpp = image.bytesPerPixel();
    Bytes out;
    bool haveBackground = false, haveForeground = false;
    std::uint32_t lastBackground = 0, lastForeground = 0;
    for (int ty = r.y; ty < r.y + r.h; ty += 16) {
        for (int tx = r.x; tx < r.x + r.w; tx += 16) {
            const Rect tile{tx, ty, std::min(16, r.x + r.w - tx), std::min(16, r.y + r.h - ty)};
            const std::uint32_t background = mostFrequentColour(image, tile);
            const auto subRects = findSubRects(image, tile, background);
            bool mono = !subRects.empty();
            for (const SubRect& s : subRects)
                mono = mono && s.colour == subRects.front().colour;

            Bytes body;
            int mask = 0;
            if (!haveBackground || background != lastBackground) {
                mask |= BackgroundSpecified;
                appendPixel(body, background, bpp);
            }
            if (!subRects.empty()) {
                mask |= AnySubrects;
                if (mono) {
                    if (!haveForeground || subRects.front().colour != lastForeground) {
                        mask |= ForegroundSpecified;
                        appendPixel(body, subRects.front().colour, bpp);
                    }
                } else {
                    mask |= SubrectsColoured;
                }
                appendU8(body, std::uint32_t(subRects.size()));
                for (const SubRect& s : subRects) {
                    if (!mono)
                        appendPixel(body, s.colour, bpp);
                    appendU8(body, std::uint32_t((s.x << 4) | s.y));
                    appendU8(body, std::uint32_t(((s.w - 1) << 4) | (s.h - 1)));
                }
            }
            const std::size_t rawSize = std::size_t(tile.w) * std::size_t(tile.h) * std::size_t(bpp);
            if (subRects.size() > 255 || body.size() >= rawSize) {
                appendU8(out, Raw);
                const Bytes raw = rawPixels(image, tile);
                out.insert(out.end(), raw.begin(), raw.end());
                // Colours carried over a raw tile are not reliable in every decoder.
                haveBackground = haveForeground = false;
                continue;
            }
            appendU8(out, std::uint32_t(mask));
            out.insert(out.end(), body.begin(), body.end());
            haveBackground = true;
            lastBackground = background;
            if (mask & ForegroundSpecified) {
                haveForeground = true;
                lastForeground = subRects.front().colour;
            } else if (mask & SubrectsColoured) {
                haveForeground = false;
            }
        }
    }
    return out;
}

} // namespace encoders
