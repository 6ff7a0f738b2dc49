#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A VNC server as its users write it: HOST (display 0), HOST:DISPLAY (port
// 5900 + DISPLAY) or HOST::PORT. An IPv6 address goes in brackets.
struct VncAddress {
    std::string host;
    std::uint16_t port = 5900;
};

// The address, or nothing with an explanation in `error`.
std::optional<VncAddress> parseVncAddress(const std::string& text, std::string& error);
