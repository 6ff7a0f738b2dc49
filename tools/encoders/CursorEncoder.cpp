// Cursor shapes: rich cursors (pixels and a mask) and X cursors (two
// colours, a bitmap and a mask).

#include "tools/encoders/EncoderSupport.h"

namespace encoders {

namespace {

void appendBitRows(Bytes& out, int w, int h, const std::vector<std::uint8_t>& bits)
{
    for (int y = 0; y < h; ++y) {
        for (int xb = 0; xb < (w + 7) / 8; ++xb) {
            std::uint8_t byte = 0;
            for (int i = 0; i < 8; ++i) {
                const int x = xb * 8 + i;
                if (x < w && bits[std::size_t(y * w + x)])
                    byte = std::uint8_t(byte | (0x80 >> i));
            }
            out.push_back(byte);
        }
    }
}

} // namespace

Bytes encodeRichCursor(const Image& image, const Rect& r, const std::vector<std::uint8_t>& mask)
{
    Bytes out = rawPixels(image, r);
    appendBitRows(out, r.w, r.h, mask);
    return out;
}

Bytes encodeXCursor(int w, int h, std::array<std::uint8_t, 3> fg, std::array<std::uint8_t, 3> bg,
                    const std::vector<std::uint8_t>& bitmap, const std::vector<std::uint8_t>& mask)
{
    Bytes out{fg[0], fg[1], fg[2], bg[0], bg[1], bg[2]};
    appendBitRows(out, w, h, bitmap);
    appendBitRows(out, w, h, mask);
    return out;
}

} // namespace encoders
