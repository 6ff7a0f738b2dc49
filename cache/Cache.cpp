#include "cache/Cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

void Cache::appendPacket(const std::uint8_t* bytes, std::size_t n) {
    const auto length = static_cast<std::uint32_t>(n);
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    data.insert(data.end(), prefix, prefix + 4);
    data.insert(data.end(), bytes, bytes + n);
    payload += n;
}

int Cache::readPacket(Cursor& cursor, std::uint8_t* dest, std::size_t capacity) const {
    if (cursor.packetLeft == 0) {
        if (data.size() - std::min(cursor.position, data.size()) < 4) return -1;
        const std::uint8_t* p = data.data() + cursor.position;
        cursor.packetLeft = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
        cursor.position += 4;
        if (cursor.packetLeft > data.size() - cursor.position) {  // cannot happen for entries built by appendPacket
            cursor.packetLeft = 0;
            cursor.position = data.size();
            return -2;
        }
    }
    const std::size_t n =
        std::min({cursor.packetLeft, capacity, static_cast<std::size_t>(std::numeric_limits<int>::max())});
    std::memcpy(dest, data.data() + cursor.position, n);
    cursor.position += n;
    cursor.packetLeft -= n;
    return static_cast<int>(n);
}
