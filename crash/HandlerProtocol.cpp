/*
 * Packs a handler configuration into one binary packet and unpacks it again. Numbers take four
 * bytes, low byte first, and a string is its length followed by its bytes, so both directions must
 * walk the same order: message type, upload address, annotation count, then the name and value
 * pairs. While decoding, PacketReader remembers a failed read, and the packet is judged as a whole
 * at the end.
 */
#include "crash/HandlerProtocol.h"


namespace crash {

namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putString(std::vector<std::uint8_t>& out, const std::string& text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the fields of a packet in order; any read past the end marks the
// whole packet bad.
class PacketReader {
public:
    explicit PacketReader(const std::vector<std::uint8_t>& packet) : data(packet) {}

    std::uint32_t u32() {
        // pos never passes data.size(), so this subtraction cannot wrap around.
        if (data.size() - pos < 4) {
            bad = true;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(data[pos + i]) << (8 * i);
        pos += 4;
        return value;
    }

    std::string string() {
        const std::uint32_t size = u32();
        // bad is tested as well because a failed length read yields 0, which would otherwise pass
        // as an empty string.
        if (bad || data.size() - pos < size) {
            bad = true;
            return {};
        }
        std::string text(reinterpret_cast<const char*>(data.data()) + pos, size);
        pos += size;
        return text;
    }

    bool ok() const { return !bad; }
    bool atEnd() const { return pos == data.size(); }

private:
    const std::vector<std::uint8_t>& data;
    std::size_t pos = 0;
    bool bad = false;
};

}  // namespace

std::vector<std::uint8_t> encodeConfiguration(const HandlerConfiguration& configuration) {
    std::vector<std::uint8_t> out;
    putU32(out, static_cast<std::uint32_t>(HandlerMessage::Configure));
    putString(out, configuration.uploadUrl);
    putU32(out, static_cast<std::uint32_t>(configuration.annotations.size()));
    for (const auto& [name, value] : configuration.annotations) {
        putString(out, name);
        putString(out, value);
    }
    return out;
}

std::optional<HandlerConfiguration> decodeConfiguration(const std::vector<std::uint8_t>& packet) {
    PacketReader in(packet);
    if (in.u32() != static_cast<std::uint32_t>(HandlerMessage::Configure)) return std::nullopt;
    HandlerConfiguration configuration;
    configuration.uploadUrl = in.string();
    const std::uint32_t count = in.u32();
    // Stopping at the first bad read keeps a huge count in a short packet from looping on.
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        std::string name = in.string();
        std::string value = in.string();
        configuration.annotations[std::move(name)] = std::move(value);
    }
    // Bytes left over after the last pair also make the packet invalid.
    if (!in.ok() || !in.atEnd()) return std::nullopt;
    return configuration;
}

}  // namespace crash
