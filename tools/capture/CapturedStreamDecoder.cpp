#include "tools/capture/CapturedStreamDecoder.h"

#include "rfb/decoders/Decoders.h"

#include <sys/socket.h>

#include <vector>

namespace {

constexpr std::int32_t lastRect = -224;

std::uint16_t u16(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
std::uint32_t u32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool skip(RfbClient* client, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    return receiveBytes(client, bytes.data(), bytes.size());
}

}  // namespace

bool capturedStreamAtEnd(RfbClient* client) {
    if (client->buffered != 0) return false;
    std::uint8_t byte;
    return ::recv(client->socket, &byte, 1, MSG_PEEK) == 0;
}

CapturedMessage decodeCapturedMessage(RfbClient* client) {
    CapturedMessage m;
    std::uint8_t type, b[12];
    if (!receiveBytes(client, &type, 1)) return m;
    switch (type) {
    case 0: {
        m.update = true;
        if (!receiveBytes(client, b, 3)) return m;
        const int count = u16(b + 1);
        for (int i = 0; i < count; ++i) {
            if (!receiveBytes(client, b, 12)) return m;
            const int x = u16(b), y = u16(b + 2), w = u16(b + 4), h = u16(b + 6);
            const auto encoding = static_cast<std::int32_t>(u32(b + 8));
            if (encoding == lastRect) break;
            if (x + w > client->width || y + h > client->height) return m;
            if (decodeRectangle(client, encoding, x, y, w, h) != DecodeResult::Ok) {
                m.error = "rectangle " + std::to_string(i) + " of encoding " + std::to_string(encoding) + " failed";
                return m;
            }
            ++m.rectangles;
            m.pixels += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        }
        m.ok = true;
        return m;
    }
    case 1:  // SetColourMapEntries
        if (!receiveBytes(client, b, 5)) return m;
        m.ok = skip(client, static_cast<std::size_t>(u16(b + 3)) * 6);
        return m;
    case 2: m.ok = true; return m;  // Bell
    case 3:                         // ServerCutText
        if (!receiveBytes(client, b, 7)) return m;
        m.ok = skip(client, u32(b + 3));
        return m;
    default: m.error = "unexpected message type " + std::to_string(type); return m;
    }
}
