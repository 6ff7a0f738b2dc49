/*
 * Splits a server address into host and remainder, then turns the remainder into a port, either
 * directly or as a display number counted from 5900.
 */
#include "tools/gateway/VncAddress.h"

#include <charconv>

namespace {

// Accepts decimal digits alone: from_chars takes no sign or leading space for an unsigned, the end
// check rejects "1x", and a number too large for unsigned comes back as an error.
std::optional<unsigned> parseNumber(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VncAddress> parseVncAddress(const std::string& text, std::string& error) {
    VncAddress address;
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            error = "missing ] in " + text;
            return std::nullopt;
        }
        // "[::1]:2" gives host "::1" and rest ":2", hence port 5902. Without brackets the first
        // colon ends the host.
        address.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        address.host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (address.host.empty()) {
        error = "no host in " + text;
        return std::nullopt;
    }
    if (rest.empty()) return address;
    // Tested before the single colon, which would otherwise leave ":5901" to be read as a display
    // number.
    if (rest.rfind("::", 0) == 0) {
        const auto port = parseNumber(rest.substr(2));
        if (!port || *port == 0 || *port > 65535) {
            error = "not a port number: " + rest.substr(2);
            return std::nullopt;
        }
        address.port = static_cast<std::uint16_t>(*port);
        return address;
    }
    const auto display = rest[0] == ':' ? parseNumber(rest.substr(1)) : std::nullopt;
    // Display 59635 is the highest, giving port 65535. Text after ] that does not start with a
    // colon also ends here.
    if (!display || *display > 65535 - 5900) {
        error = "not a display number: " + rest.substr(rest[0] == ':' ? 1 : 0) + " (write HOST:DISPLAY or HOST::PORT)";
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(5900 + *display);
    return address;
}
