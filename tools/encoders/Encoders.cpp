#include "tools/encoders/Encoders.h"

#include <lzo/lzo1x.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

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

// ---------------------------------------------------------------- wire helpers

void appendU8(Bytes& out, std::uint32_t v) { out.push_back(std::uint8_t(v)); }

void appendU16(Bytes& out, std::uint32_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void appendU32(Bytes& out, std::uint32_t v)
{
    appendU16(out, v >> 16);
    appendU16(out, v & 0xFFFF);
}

void appendPixel(Bytes& out, std::uint32_t pixel, int bytesPerPixel)
{
    for (int i = 0; i < bytesPerPixel; ++i)
        out.push_back(std::uint8_t(pixel >> (8 * i)));
}

void appendRectHeader(Bytes& out, int x, int y, int w, int h, std::int32_t encoding)
{
    appendU16(out, std::uint32_t(x));
    appendU16(out, std::uint32_t(y));
    appendU16(out, std::uint32_t(w));
    appendU16(out, std::uint32_t(h));
    appendU32(out, std::uint32_t(encoding));
}

void appendCompactLength(Bytes& out, std::size_t length)
{
    out.push_back(std::uint8_t((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        out.push_back(std::uint8_t(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            out.push_back(std::uint8_t(length >> 14));
    }
}

void deflateSync(z_stream& stream, const std::uint8_t* data, std::size_t size, Bytes& out)
{
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&stream, uLong(size)) + 64);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = out.data() + start;
    stream.avail_out = uInt(out.size() - start);
    if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK || stream.avail_in != 0)
        throw std::runtime_error("deflate failed");
    out.resize(out.size() - stream.avail_out);
}

namespace {

void initDeflate(z_stream& stream, int level)
{
    stream = z_stream{};
    if (deflateInit(&stream, level) != Z_OK)
        throw std::runtime_error("deflateInit failed");
}

Bytes rawPixels(const Image& image, const Rect& r)
{
    Bytes out;
    const std::size_t rowBytes = std::size_t(r.w) * std::size_t(image.bytesPerPixel());
    out.reserve(rowBytes * std::size_t(r.h));
    for (int y = r.y; y < r.y + r.h; ++y) {
        const std::uint8_t* p = image.row(y) + std::size_t(r.x) * std::size_t(image.bytesPerPixel());
        out.insert(out.end(), p, p + rowBytes);
    }
    return out;
}

std::uint32_t mostFrequentColour(const Image& image, const Rect& r)
{
    std::unordered_map<std::uint32_t, int> counts;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            ++counts[image.pixel(x, y)];
    std::uint32_t best = 0;
    int bestCount = -1;
    for (const auto& [colour, count] : counts)
        if (count > bestCount || (count == bestCount && colour < best)) {
            best = colour;
            bestCount = count;
        }
    return best;
}

struct SubRect {
    int x, y, w, h; // relative to the rectangle
    std::uint32_t colour;
};

// Covers every non-background pixel with single-coloured rectangles, greedily
// growing each one right, then down.
std::vector<SubRect> findSubRects(const Image& image, const Rect& r, std::uint32_t background)
{
    std::vector<SubRect> result;
    std::vector<std::uint8_t> covered(std::size_t(r.w) * std::size_t(r.h), 0);
    auto isCovered = [&](int x, int y) { return covered[std::size_t(y) * std::size_t(r.w) + std::size_t(x)] != 0; };
    for (int y = 0; y < r.h; ++y) {
        for (int x = 0; x < r.w; ++x) {
            const std::uint32_t c = image.pixel(r.x + x, r.y + y);
            if (c == background || isCovered(x, y))
                continue;
            int w = 1;
            while (x + w < r.w && !isCovered(x + w, y) && image.pixel(r.x + x + w, r.y + y) == c)
                ++w;
            int h = 1;
            for (; y + h < r.h; ++h) {
                bool same = true;
                for (int i = 0; i < w && same; ++i)
                    same = !isCovered(x + i, y + h) && image.pixel(r.x + x + i, r.y + y + h) == c;
                if (!same)
                    break;
            }
            for (int j = 0; j < h; ++j)
                std::fill_n(covered.begin() + std::ptrdiff_t(std::size_t(y + j) * std::size_t(r.w) + std::size_t(x)), w, 1);
            result.push_back({x, y, w, h, c});
        }
    }
    return result;
}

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

// ---------------------------------------------------------------- Raw, RRE, CoRRE, Hextile

Bytes encodeRaw(const Image& image, const Rect& r) { return rawPixels(image, r); }

Bytes encodeRre(const Image& image, const Rect& r) { return encodeRreFamily(image, r, false); }

Bytes encodeCoRre(const Image& image, const Rect& r)
{
    if (r.w > 255 || r.h > 255)
        throw std::invalid_argument("CoRRE rectangles are at most 255 x 255");
    return encodeRreFamily(image, r, true);
}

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

// ---------------------------------------------------------------- Ultra, UltraZip

namespace {

Bytes lzoCompress(const Bytes& input)
{
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready)
        throw std::runtime_error("lzo_init failed");
    Bytes work(LZO1X_1_MEM_COMPRESS);
    Bytes out(input.size() + input.size() / 16 + 64 + 3);
    lzo_uint outLength = out.size();
    if (lzo1x_1_compress(input.data(), input.size(), out.data(), &outLength, work.data()) != LZO_E_OK)
        throw std::runtime_error("lzo compression failed");
    out.resize(outLength);
    return out;
}

} // namespace

Bytes encodeUltra(const Image& image, const Rect& r)
{
    const Bytes compressed = lzoCompress(rawPixels(image, r));
    Bytes out;
    appendU32(out, std::uint32_t(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

UltraZipPacket encodeUltraZip(const Image& image, const std::vector<Rect>& rects)
{
    Bytes plain;
    for (const Rect& r : rects) {
        appendRectHeader(plain, r.x, r.y, r.w, r.h, 0);
        const Bytes raw = rawPixels(image, r);
        plain.insert(plain.end(), raw.begin(), raw.end());
    }
    UltraZipPacket packet;
    packet.headerX = int(rects.size());
    packet.headerW = int(plain.size() / 65535);
    packet.headerY = int(plain.size() % 65535);
    const Bytes compressed = lzoCompress(plain);
    appendU32(packet.body, std::uint32_t(compressed.size()));
    packet.body.insert(packet.body.end(), compressed.begin(), compressed.end());
    return packet;
}

// ---------------------------------------------------------------- Zlib

ZlibEncoder::ZlibEncoder(int level) { initDeflate(stream_, level); }
ZlibEncoder::~ZlibEncoder() { deflateEnd(&stream_); }

Bytes ZlibEncoder::encode(const Image& image, const Rect& r)
{
    const Bytes raw = rawPixels(image, r);
    Bytes compressed;
    deflateSync(stream_, raw.data(), raw.size(), compressed);
    Bytes out;
    appendU32(out, std::uint32_t(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

// ---------------------------------------------------------------- Tight

TightEncoder::TightEncoder(const PixelLayout& layout, int level) : layout_(layout), level_(level) {}

TightEncoder::~TightEncoder()
{
    for (std::size_t i = 0; i < streams_.size(); ++i)
        if (started_[i])
            deflateEnd(&streams_[i]);
}

int TightEncoder::tightPixelSize() const
{
    const bool packed24 = layout_.bitsPerPixel == 32 && layout_.depth == 24 && layout_.redMax == 255 &&
                          layout_.greenMax == 255 && layout_.blueMax == 255;
    return packed24 ? 3 : layout_.bytesPerPixel();
}

void TightEncoder::appendTightPixel(Bytes& out, std::uint32_t pixel) const
{
    if (tightPixelSize() == 3) {
        out.push_back(std::uint8_t(pixel >> layout_.redShift));
        out.push_back(std::uint8_t(pixel >> layout_.greenShift));
        out.push_back(std::uint8_t(pixel >> layout_.blueShift));
    } else {
        appendPixel(out, pixel, layout_.bytesPerPixel());
    }
}

void TightEncoder::appendCompressed(Bytes& out, int stream, const Bytes& data)
{
    if (data.size() < 12) {
        out.insert(out.end(), data.begin(), data.end());
        return;
    }
    auto& z = streams_[std::size_t(stream)];
    if (!started_[std::size_t(stream)]) {
        initDeflate(z, level_);
        started_[std::size_t(stream)] = true;
    }
    Bytes compressed;
    deflateSync(z, data.data(), data.size(), compressed);
    appendCompactLength(out, compressed.size());
    out.insert(out.end(), compressed.begin(), compressed.end());
}

Bytes TightEncoder::encode(const Image& image, const Rect& r, Mode mode, int jpegQuality, int resetMask)
{
    for (int i = 0; i < 4; ++i) {
        if ((resetMask & (1 << i)) && started_[std::size_t(i)]) {
            deflateEnd(&streams_[std::size_t(i)]);
            started_[std::size_t(i)] = false;
        }
    }
    std::vector<std::uint32_t> colours;
    std::map<std::uint32_t, int> index;
    for (int y = r.y; y < r.y + r.h && index.size() <= 256; ++y)
        for (int x = r.x; x < r.x + r.w && index.size() <= 256; ++x)
            if (index.emplace(image.pixel(x, y), int(colours.size())).second)
                colours.push_back(image.pixel(x, y));
    if (mode == Mode::Auto)
        mode = colours.size() == 1 ? Mode::Fill : colours.size() <= 256 ? Mode::Palette : Mode::Copy;
    if (mode == Mode::Palette && (colours.size() < 2 || colours.size() > 256))
        throw std::invalid_argument("palette needs 2 to 256 colours");

    Bytes out;
    const auto reset = std::uint32_t(resetMask & 0x0F);
    switch (mode) {
    case Mode::Fill:
        appendU8(out, 0x80 | reset);
        appendTightPixel(out, image.pixel(r.x, r.y));
        return out;
    case Mode::Jpeg: {
        Bytes rgb;
        rgb.reserve(std::size_t(r.w) * std::size_t(r.h) * 3);
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) {
                int red, green, blue;
                layout_.unpack(image.pixel(x, y), red, green, blue);
                rgb.push_back(std::uint8_t(red));
                rgb.push_back(std::uint8_t(green));
                rgb.push_back(std::uint8_t(blue));
            }
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long jpegSize = 0;
        const int rc = tjCompress2(handle, rgb.data(), r.w, 0, r.h, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_420,
                                   jpegQuality, TJFLAG_ACCURATEDCT);
        if (rc != 0) {
            tjDestroy(handle);
            throw std::runtime_error("JPEG compression failed");
        }
        appendU8(out, 0x90 | reset);
        appendCompactLength(out, jpegSize);
        out.insert(out.end(), jpeg, jpeg + jpegSize);
        tjFree(jpeg);
        tjDestroy(handle);
        return out;
    }
    case Mode::Copy:
    case Mode::CopyExplicitFilter: {
        const bool explicitFilter = mode == Mode::CopyExplicitFilter;
        appendU8(out, (explicitFilter ? 0x40u : 0u) | reset);
        if (explicitFilter)
            appendU8(out, 0);
        Bytes data;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                appendTightPixel(data, image.pixel(x, y));
        appendCompressed(out, 0, data);
        return out;
    }
    case Mode::Palette: {
        appendU8(out, 0x40 | (1 << 4) | reset);
        appendU8(out, 1);
        appendU8(out, std::uint32_t(colours.size() - 1));
        for (std::uint32_t c : colours)
            appendTightPixel(out, c);
        Bytes data;
        for (int y = r.y; y < r.y + r.h; ++y) {
            if (colours.size() == 2) {
                std::uint8_t bits = 0;
                int used = 0;
                for (int x = r.x; x < r.x + r.w; ++x) {
                    bits = std::uint8_t((bits << 1) | index[image.pixel(x, y)]);
                    if (++used == 8) {
                        data.push_back(bits);
                        bits = 0;
                        used = 0;
                    }
                }
                if (used)
                    data.push_back(std::uint8_t(bits << (8 - used)));
            } else {
                for (int x = r.x; x < r.x + r.w; ++x)
                    data.push_back(std::uint8_t(index[image.pixel(x, y)]));
            }
        }
        appendCompressed(out, 1, data);
        return out;
    }
    case Mode::Gradient: {
        appendU8(out, 0x40 | (2 << 4) | reset);
        appendU8(out, 2);
        const int maxes[3] = {layout_.redMax, layout_.greenMax, layout_.blueMax};
        const int shifts[3] = {layout_.redShift, layout_.greenShift, layout_.blueShift};
        auto component = [&](int x, int y, int c) {
            if (x < 0 || y < 0)
                return 0;
            return int((image.pixel(r.x + x, r.y + y) >> shifts[c]) & std::uint32_t(maxes[c]));
        };
        Bytes data;
        for (int y = 0; y < r.h; ++y) {
            for (int x = 0; x < r.w; ++x) {
                int diff[3];
                for (int c = 0; c < 3; ++c) {
                    const int predicted = std::clamp(component(x - 1, y, c) + component(x, y - 1, c) -
                                                         component(x - 1, y - 1, c),
                                                     0, maxes[c]);
                    diff[c] = (component(x, y, c) - predicted) & maxes[c];
                }
                if (tightPixelSize() == 3) {
                    for (int c = 0; c < 3; ++c)
                        data.push_back(std::uint8_t(diff[c]));
                } else {
                    const std::uint32_t p = (std::uint32_t(diff[0]) << shifts[0]) |
                                            (std::uint32_t(diff[1]) << shifts[1]) |
                                            (std::uint32_t(diff[2]) << shifts[2]);
                    appendPixel(data, p, layout_.bytesPerPixel());
                }
            }
        }
        appendCompressed(out, 2, data);
        return out;
    }
    case Mode::Auto:
        break;
    }
    throw std::logic_error("unreachable Tight mode");
}

// ---------------------------------------------------------------- ZRLE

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
    Bytes compressed;
    deflateSync(stream_, tiles.data(), tiles.size(), compressed);
    Bytes out;
    appendU32(out, std::uint32_t(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

// ---------------------------------------------------------------- cursors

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
    Bytes out(fg.begin(), fg.end());
    out.insert(out.end(), bg.begin(), bg.end());
    appendBitRows(out, w, h, bitmap);
    appendBitRows(out, w, h, mask);
    return out;
}

} // namespace encoders
