#include "tools/controller/ClientMessageFramer.h"

#include <algorithm>

namespace {

// Client message types and what follows their type byte.
constexpr std::uint8_t setPixelFormat = 0;         // 19 bytes
constexpr std::uint8_t setEncodings = 2;           // padding, count, 4 bytes each
constexpr std::uint8_t updateRequest = 3;          // 9 bytes
constexpr std::uint8_t keyEvent = 4;               // 7 bytes
constexpr std::uint8_t pointerEvent = 5;           // 5 bytes
constexpr std::uint8_t clientCutText = 6;          // padding, length, text
constexpr std::uint8_t legacyRecordRequest = 13;   // nothing
constexpr std::uint8_t privateMessage = 145;       // value, code, length, payload
constexpr std::uint8_t xvp = 250;                  // padding, version, code
constexpr std::size_t pixelFormatMessage = 20;

std::uint32_t bigEndian32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
std::uint16_t bigEndian16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }

PixelFormat parsePixelFormat(const std::uint8_t* m) {
    PixelFormat f;
    f.bitsPerPixel = m[4];
    f.depth = m[5];
    f.bigEndian = m[6];
    f.trueColour = m[7];
    f.redMax = bigEndian16(m + 8);
    f.greenMax = bigEndian16(m + 10);
    f.blueMax = bigEndian16(m + 12);
    f.redShift = m[14];
    f.greenShift = m[15];
    f.blueShift = m[16];
    return f;
}

}  // namespace

long long clientMessageLength(const std::uint8_t* header, std::size_t have) {
    switch (header[0]) {
    case setPixelFormat: return pixelFormatMessage;
    case setEncodings: return have < 4 ? 0 : 4 + 4LL * bigEndian16(header + 2);
    case updateRequest: return 10;
    case keyEvent: return 8;
    case pointerEvent: return 6;
    case clientCutText: return have < 8 ? 0 : 8 + static_cast<long long>(bigEndian32(header + 4));
    case legacyRecordRequest: return 1;
    case privateMessage: return have < 8 ? 0 : 8 + static_cast<long long>(bigEndian32(header + 4));
    case xvp: return 4;
    default: return -1;
    }
}

bool ClientMessageFramer::feed(const std::uint8_t* bytes, std::size_t n, const PixelFormatHandler& onPixelFormat) {
    if (lost) return false;
    const std::size_t skipped = std::min(n, handshakeLeft);
    handshakeLeft -= skipped;
    bytes += skipped;
    n -= skipped;
    while (n > 0) {
        if (inBody) {
            const auto taken = static_cast<std::size_t>(std::min<unsigned long long>(bodyLeft, n));
            bodyLeft -= taken;
            bytes += taken;
            n -= taken;
            if (bodyLeft == 0) inBody = false;
            continue;
        }
        // Gather the message's first bytes until its length is known; a
        // SetPixelFormat is kept whole.
        header.push_back(*bytes++);
        --n;
        const long long length = clientMessageLength(header.data(), header.size());
        if (length < 0) {
            lost = true;
            why = "unknown client message type " + std::to_string(header[0]);
            return false;
        }
        if (length == 0) continue;
        if (header[0] == setPixelFormat) {
            if (header.size() < pixelFormatMessage) continue;
            if (onPixelFormat) onPixelFormat(parsePixelFormat(header.data()));
            header.clear();
            continue;
        }
        bodyLeft = static_cast<unsigned long long>(length) - header.size();
        inBody = bodyLeft > 0;
        header.clear();
    }
    return true;
}
