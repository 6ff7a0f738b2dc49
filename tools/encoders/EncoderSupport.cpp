// The wire helpers of the public interface and the helpers the encoders share.

#include "tools/encoders/EncoderSupport.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace encoders {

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

// ---------------------------------------------------------------- shared by the encoders

void initDeflate(z_stream& stream, int level)
{
    stream = z_stream{};
    if (deflateInit(&stream, level) != Z_OK)
        throw std::runtime_error("deflateInit failed");
}

Bytes deflateWithLength(z_stream& stream, const Bytes& data)
{
    Bytes compressed;
    deflateSync(stream, data.data(), data.size(), compressed);
    Bytes out;
    appendU32(out, std::uint32_t(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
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

} // namespace encoders
