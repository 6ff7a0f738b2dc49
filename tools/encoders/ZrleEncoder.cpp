#include "tools/encoders/EncoderSupport.h"

#include <algorithm>
#include <map>

namespace encoders {

ZrleEncoder::ZrleEncoder(const PixelLayout& layout, int level) : layout_(layout) { initDeflate(stream_, level); }
ZrleEncoder::~ZrleEncoder() { deflateEnd(&stream_); }

int ZrleEncoder::compressedPixelSize() const
{
    if (layout_.bitsPerPixel != 32 || layout_.depth > 24)
        return layout_.bytesPerPixel();
    const std::uint32_t used = (std::uint32_t(layout_.redMax) << layout_.redShift) |
                               (std::uint32_t(layout_.greenMax) << layout_.greenShift) |
                               (std::uint32_t(layout_.blueMax) << layout_.blueShift);
    return (used & 0xFF000000u) == 0 || (used & 0x000000FFu) == 0 ? 3 : 4;
}

void ZrleEncoder::appendCPixel(Bytes& out, std::uint32_t pixel) const
{
    if (compressedPixelSize() != 3) {
        appendPixel(out, pixel, layout_.bytesPerPixel());
        return;
    }
    const std::uint32_t used = (std::uint32_t(layout_.redMax) << layout_.redShift) |
                               (std::uint32_t(layout_.greenMax) << layout_.greenShift) |
                               (std::uint32_t(layout_.blueMax) << layout_.blueShift);
    appendPixel(out, (used & 0xFF000000u) == 0 ? pixel : pixel >> 8, 3);
}

namespace {

void appendRunLength(Bytes& out, int length)
{
    int rest = length - 1;
    while (rest >= 255) {
        out.push_back(255);
        rest -= 255;
    }
    out.push_back(std::uint8_t(rest));
}

} // namespace

void ZrleEncoder::encodeTile(const Image& image, int x0, int y0, int w, int h)
{
    std::vector<std::uint32_t> pixels;
    pixels.reserve(std::size_t(w) * std::size_t(h));
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            pixels.push_back(image.pixel(x, y));
    std::vector<std::uint32_t> palette;
    std::map<std::uint32_t, int> index;
    for (std::uint32_t p : pixels) {
        if (index.size() > 127)
            break;
        if (index.emplace(p, int(palette.size())).second)
            palette.push_back(p);
    }
    if (palette.size() == 1) {
        tiles_.push_back(1);
        appendCPixel(tiles_, palette[0]);
        return;
    }

    std::vector<Bytes> candidates;
    {
        Bytes raw{0};
        for (std::uint32_t p : pixels)
            appendCPixel(raw, p);
        candidates.push_back(std::move(raw));
    }
    {
        Bytes rle{128};
        for (std::size_t i = 0; i < pixels.size();) {
            std::size_t j = i + 1;
            while (j < pixels.size() && pixels[j] == pixels[i])
                ++j;
            appendCPixel(rle, pixels[i]);
            appendRunLength(rle, int(j - i));
            i = j;
        }
        candidates.push_back(std::move(rle));
    }
    if (palette.size() <= 127) {
        Bytes rle{std::uint8_t(128 + palette.size())};
        for (std::uint32_t c : palette)
            appendCPixel(rle, c);
        for (std::size_t i = 0; i < pixels.size();) {
            std::size_t j = i + 1;
            while (j < pixels.size() && pixels[j] == pixels[i])
                ++j;
            const int idx = index[pixels[i]];
            if (j - i == 1) {
                rle.push_back(std::uint8_t(idx));
            } else {
                rle.push_back(std::uint8_t(idx + 128));
                appendRunLength(rle, int(j - i));
            }
            i = j;
        }
        candidates.push_back(std::move(rle));
    }
    if (palette.size() <= 16) {
        const int bits = palette.size() <= 2 ? 1 : palette.size() <= 4 ? 2 : 4;
        Bytes packed{std::uint8_t(palette.size())};
        for (std::uint32_t c : palette)
            appendCPixel(packed, c);
        for (int y = 0; y < h; ++y) {
            std::uint32_t acc = 0;
            int used = 0;
            for (int x = 0; x < w; ++x) {
                acc = (acc << bits) | std::uint32_t(index[pixels[std::size_t(y * w + x)]]);
                used += bits;
                if (used == 8) {
                    packed.push_back(std::uint8_t(acc));
                    acc = 0;
                    used = 0;
                }
            }
            if (used)
                packed.push_back(std::uint8_t(acc << (8 - used)));
        }
        candidates.push_back(std::move(packed));
    }
    const auto best = std::min_element(candidates.begin(), candidates.end(),
                                       [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
    tiles_.insert(tiles_.end(), best->begin(), best->end());
}

Bytes ZrleEncoder::encode(const Image& image, const Rect& r)
{
    tiles_.clear();
    for (int y = r.y; y < r.y + r.h; y += 64)
        for (int x = r.x; x < r.x + r.w; x += 64)
            encodeTile(image, x, y, std::min(64, r.x + r.w - x), std::min(64, r.y + r.h - y));
    return encodeTileData(tiles_);
}

Bytes ZrleEncoder::encodeTileData(const Bytes& tiles)
{
    return deflateWithLength(stream_, tiles);
}

} // namespace encoders
