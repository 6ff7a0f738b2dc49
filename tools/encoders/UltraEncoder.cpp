// Ultra and UltraZip: raw pixels compressed with LZO1X.

#include "tools/encoders/EncoderSupport.h"

#include <lzo/lzo1x.h>

#include <stdexcept>

namespace encoders {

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

} // namespace encoders
