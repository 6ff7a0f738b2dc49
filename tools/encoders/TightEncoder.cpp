#include "tools/encoders/EncoderSupport.h"

#include <turbojpeg.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace encoders {

void appendCompactLength(Bytes& out, std::size_t length)
{
    out.push_back(std::uint8_t((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        out.push_back(std::uint8_t(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            out.push_back(std::uint8_t(length >> 14));
    }
}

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

} // namespace encoders
