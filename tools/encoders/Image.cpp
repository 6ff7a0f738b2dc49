// Pixel layouts, images and the deterministic test picture the encoders are
// fed with.

#include "tools/encoders/Encoders.h"

#include <algorithm>

namespace encoders {

// ---------------------------------------------------------------- layouts

std::uint32_t PixelLayout::pack(int r, int g, int b) const
{
    auto level = [](int c, int max) { return std::uint32_t((c * max + 127) / 255); };
    return (level(r, redMax) << redShift) | (level(g, greenMax) << greenShift) | (level(b, blueMax) << blueShift);
}

void PixelLayout::unpack(std::uint32_t pixel, int& r, int& g, int& b) const
{
    auto expand = [](std::uint32_t v, int max) { return int((v * 255 + std::uint32_t(max) / 2) / std::uint32_t(max)); };
    r = expand((pixel >> redShift) & redMax, redMax);
    g = expand((pixel >> greenShift) & greenMax, greenMax);
    b = expand((pixel >> blueShift) & blueMax, blueMax);
}

PixelLayout PixelLayout::rgb888() { return {32, 24, 255, 255, 255, 0, 8, 16}; }
PixelLayout PixelLayout::rgb555() { return {16, 15, 31, 31, 31, 0, 5, 10}; }
PixelLayout PixelLayout::bgr233() { return {8, 8, 7, 7, 3, 0, 3, 6}; }
PixelLayout PixelLayout::rgb222() { return {8, 6, 3, 3, 3, 4, 2, 0}; }

// ---------------------------------------------------------------- image

Image::Image(int width, int height, int bytesPerPixel)
    : width_(width), height_(height), bpp_(bytesPerPixel),
      data_(std::size_t(width) * std::size_t(height) * std::size_t(bytesPerPixel), 0)
{
}

std::uint32_t Image::pixel(int x, int y) const
{
    const std::uint8_t* p = row(y) + std::size_t(x) * std::size_t(bpp_);
    std::uint32_t v = 0;
    for (int i = 0; i < bpp_; ++i)
        v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

void Image::setPixel(int x, int y, std::uint32_t value)
{
    std::uint8_t* p = row(y) + std::size_t(x) * std::size_t(bpp_);
    for (int i = 0; i < bpp_; ++i)
        p[i] = std::uint8_t(value >> (8 * i));
}

void Image::fill(const Rect& r, std::uint32_t value)
{
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            setPixel(x, y, value);
}

namespace {

std::uint32_t nextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

} // namespace

Image makeTestImage(int width, int height, const PixelLayout& layout, std::uint32_t seed)
{
    Image image(width, height, layout.bytesPerPixel());
    std::uint32_t rnd = seed * 2654435761u + 7;
    for (int ty = 0; ty < height; ty += 64) {
        for (int tx = 0; tx < width; tx += 64) {
            const int kind = int((std::uint32_t(tx / 64) * 3u + std::uint32_t(ty / 64) * 5u + seed) % 7u);
            const int tw = std::min(64, width - tx), th = std::min(64, height - ty);
            std::uint32_t palette[16];
            for (auto& p : palette)
                p = layout.pack(int(nextRandom(rnd) & 255), int(nextRandom(rnd) & 255), int(nextRandom(rnd) & 255));
            for (int y = 0; y < th; ++y) {
                for (int x = 0; x < tw; ++x) {
                    const int ax = tx + x, ay = ty + y;
                    std::uint32_t v = 0;
                    switch (kind) {
                    case 0: v = palette[0]; break;                                                   // solid
                    case 1: v = palette[((nextRandom(rnd) % 5) == 0 && (y % 8) < 6) ? 1 : 0]; break; // text-like
                    case 2: v = palette[((x / 5) + (y / 3)) % 4]; break;                             // few colours
                    case 3: v = palette[((x / 3) * 7 + (y / 4)) % 12]; break;                        // a dozen colours
                    case 4: v = layout.pack(ax * 255 / std::max(1, width), ay * 255 / std::max(1, height), (ax + ay) & 255); break;
                    case 5: v = nextRandom(rnd); v = layout.pack(int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255)); break;
                    default: v = layout.pack((y * 4 + (x >= 32 ? 2 : 0)) & 255, (y * 3) & 255, x >= 32 ? 200 : 40); break;
                    }
                    image.setPixel(ax, ay, v);
                }
            }
        }
    }
    return image;
}

} // namespace encoders
