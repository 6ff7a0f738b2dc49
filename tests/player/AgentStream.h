#pragma once

// The agent's side of a tiny session, byte for byte, as a recording holds
// it: the handshake, then updates of whole-screen colours.
#include "rfb/RfbClient.h"
#include "tools/testagent/WireBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace agentstream {

using testagent::Bytes;
using testagent::WireBuilder;

// Version, security type None and ServerInit (the pixel format there is the
// agent's own; the viewer asks for its own).
inline Bytes handshake(int width, int height, const std::string& name = "Alice") {
    WireBuilder w;
    w.text("KVX 003.011\n").u32(1).u16(static_cast<std::uint16_t>(width)).u16(static_cast<std::uint16_t>(height));
    w.u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).padding(3);
    w.u32(static_cast<std::uint32_t>(name.size())).text(name);
    return w.take();
}

// One pixel of 0xRRGGBB in the client's format, as it goes on the wire.
inline Bytes pixel(const PixelFormat& f, std::uint32_t rgb) {
    const auto scale = [](std::uint32_t sample, std::uint16_t max) { return sample * max / 255; };
    const std::uint32_t value = scale(rgb >> 16 & 0xFF, f.redMax) << f.redShift |
                                scale(rgb >> 8 & 0xFF, f.greenMax) << f.greenShift |
                                scale(rgb & 0xFF, f.blueMax) << f.blueShift;
    Bytes bytes;
    for (int i = 0; i < f.bitsPerPixel / 8; ++i) {
        const int shift = f.bigEndian ? (f.bitsPerPixel / 8 - 1 - i) * 8 : i * 8;
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return bytes;
}

// A FramebufferUpdate with one raw rectangle of a single colour.
inline Bytes solidUpdate(const PixelFormat& f, int x, int y, int w, int h, std::uint32_t rgb) {
    WireBuilder b;
    b.u8(0).u8(0).u16(1);
    b.u16(static_cast<std::uint16_t>(x)).u16(static_cast<std::uint16_t>(y));
    b.u16(static_cast<std::uint16_t>(w)).u16(static_cast<std::uint16_t>(h)).u32(0);
    const Bytes one = pixel(f, rgb);
    for (int i = 0; i < w * h; ++i) b.raw(one);
    return b.take();
}

}  // namespace agentstream
