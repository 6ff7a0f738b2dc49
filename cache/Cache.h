#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One agent-numbered entry of the update cache: the packets captured between
// a begin and an end marker, each stored as a u32 length (least significant
// byte first) followed by its bytes, exactly as one capture call delivered it.
class Cache {
public:
    explicit Cache(std::uint32_t uid) : entryUid(uid) {}
    virtual ~Cache() = default;

    std::uint32_t uid() const { return entryUid; }
    // Bytes used, length prefixes included.
    std::size_t size() const { return data.size(); }
    // Bytes of the captured packets alone.
    std::size_t payloadBytes() const { return payload; }

    void appendPacket(const std::uint8_t* bytes, std::size_t n);

    // Where a replay has come to in the entry. The entry itself never
    // changes once stored, so several replays (the viewers of a player and
    // of its index, on threads of their own) may read it at once.
    struct Cursor {
        std::size_t position = 0;
        std::size_t packetLeft = 0;  // bytes of the current packet not yet read
    };
    // Copies the next packet, or the rest of a packet that an earlier, shorter
    // read left unfinished, into dest, never more than capacity bytes.
    // Returns the bytes copied, -1 when there is no packet left, -2 when the
    // packet's length runs past the entry's data.
    int readPacket(Cursor& cursor, std::uint8_t* dest, std::size_t capacity) const;
    // True once every packet has been read completely.
    bool atEnd(const Cursor& cursor) const { return cursor.position >= data.size() && cursor.packetLeft == 0; }

private:
    std::uint32_t entryUid;
    std::vector<std::uint8_t> data;  // std::vector grows geometrically
    std::size_t payload = 0;
};
