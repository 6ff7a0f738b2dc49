#include "tools/encoders/EncoderSupport.h"

namespace encoders {

Bytes encodeRaw(const Image& image, const Rect& r) { return rawPixels(image, r); }

} // namespace encoders
