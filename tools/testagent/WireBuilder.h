/*
 * Collects bytes in one growing vector; the appending calls return the builder, so a message is
 * written as a chain in wire order. No length is added for raw or text: the caller writes it as a
 * field beforehand.
 */
#pragma once

// Builds protocol byte strings field by field (big-endian unless named
// otherwise).

#include <cstdint>
#include <string>
#include <vector>

namespace testagent {

using Bytes = std::vector<std::uint8_t>;

class WireBuilder {
public:
    WireBuilder& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    WireBuilder& u16(std::uint16_t v) {
        // The high byte goes first: 0x1234 is stored as 12 34. u32 and u64 split their value in
        // halves and end up here.
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    WireBuilder& u16le(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    WireBuilder& u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        return u16(static_cast<std::uint16_t>(v));
    }
    WireBuilder& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
    }
    WireBuilder& padding(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    WireBuilder& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    WireBuilder& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // The reference is valid only while the builder lives and is not appended to.
    const Bytes& data() const { return bytes; }
    // Moves the bytes out without a copy, so this should be the last call on a builder.
    Bytes take() { return std::move(bytes); }

private:
    Bytes bytes;
};

}  // namespace testagent
