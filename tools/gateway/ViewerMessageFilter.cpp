#include "tools/gateway/ViewerMessageFilter.h"

#include "tools/controller/ClientMessageFramer.h"

#include <algorithm>

namespace {

constexpr std::uint8_t setPixelFormat = 0;
constexpr std::size_t pixelFormatMessage = 20;

PixelFormat parsePixelFormat(const std::uint8_t* m) {
    PixelFormat f;
    f.bitsPerPixel = m[4];
    f.depth = m[5];
    f.bigEndian = m[6];
    f.trueColour = m[7];
    f.redMax = static_cast<std::uint16_t>(m[8] << 8 | m[9]);
    f.greenMax = static_cast<std::uint16_t>(m[10] << 8 | m[11]);
    f.blueMax = static_cast<std::uint16_t>(m[12] << 8 | m[13]);
    f.redShift = m[14];
    f.greenShift = m[15];
    f.blueShift = m[16];
    return f;
}

}  // namespace

bool ViewerMessageFilter::filter(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out,
                                 const Handlers& handlers) {
    if (lost) return false;
    while (n > 0) {
        if (bodyLeft > 0) {
            const auto taken = static_cast<std::size_t>(std::min<unsigned long long>(bodyLeft, n));
            if (forwarding) out.insert(out.end(), bytes, bytes + taken);
            bodyLeft -= taken;
            bytes += taken;
            n -= taken;
            continue;
        }
        header.push_back(*bytes++);
        --n;
        const long long length = clientMessageLength(header.data(), header.size());
        if (length < 0) {
            lost = true;
            why = "the viewer sent client message type " + std::to_string(header[0]) + ", whose length is not known";
            return false;
        }
        if (length == 0) continue;
        // A SetPixelFormat is gathered whole to tell its format.
        if (header[0] == setPixelFormat && header.size() < pixelFormatMessage) continue;
        forwarding = !isPrivate(header[0]);
        if (forwarding) {
            out.insert(out.end(), header.begin(), header.end());
            if (header[0] == setPixelFormat && handlers.pixelFormat) handlers.pixelFormat(parsePixelFormat(header.data()));
        } else if (handlers.dropped) {
            handlers.dropped(header[0]);
        }
        bodyLeft = static_cast<unsigned long long>(length) - header.size();
        header.clear();
    }
    return true;
}
