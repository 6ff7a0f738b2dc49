#include "tools/encoders/EncoderSupport.h"

namespace encoders {

ZlibEncoder::ZlibEncoder(int level) { initDeflate(stream_, level); }
ZlibEncoder::~ZlibEncoder() { deflateEnd(&stream_); }

Bytes ZlibEncoder::encode(const Image& image, const Rect& r)
{
    return deflateWithLength(stream_, rawPixels(image, r));
}

} // namespace encoders
