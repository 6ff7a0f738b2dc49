#pragma once

#include "tools/gateway/ServerTransport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Security types and VeNCrypt subtypes of RFB.
namespace security {
inline constexpr std::uint32_t invalid = 0;
inline constexpr std::uint32_t none = 1;
inline constexpr std::uint32_t vncAuth = 2;
inline constexpr std::uint32_t veNCrypt = 19;
inline constexpr std::uint32_t plain = 256;
inline constexpr std::uint32_t tlsNone = 257;
inline constexpr std::uint32_t tlsVnc = 258;
inline constexpr std::uint32_t tlsPlain = 259;
inline constexpr std::uint32_t x509None = 260;
inline constexpr std::uint32_t x509Vnc = 261;
inline constexpr std::uint32_t x509Plain = 262;
}  // namespace security

// A readable name of a security type or VeNCrypt subtype.
std::string securityName(std::uint32_t type);

struct VncOpeningSettings {
    // Asked once, only when the server wants a password; the result is
    // wiped after use.
    std::function<std::string()> password;
    std::string user;                   // the user name of the Plain subtypes
    std::optional<std::string> caFile;  // trusted certificates for X.509 (the system's otherwise)
    std::string hostName;               // the name the server's certificate must carry
    bool allowAnonymousTls = false;     // TLSNone, TLSVnc, TLSPlain authenticate no server
};

// What the server said about itself in ServerInit.
struct VncServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::array<std::uint8_t, 16> pixelFormat{};  // as on the wire
    std::string name;
};

struct VncOpeningResult {
    int minor = 8;  // the RFB 3.x version spoken: 3, 7 or 8
    std::uint32_t securityType = security::none;
    std::uint32_t subtype = 0;  // VeNCrypt's, when that was the type
    VncServerInit init;
};

// The client's side of an RFB opening (RFC 6143, with VeNCrypt): version,
// security, ClientInit (shared) and ServerInit. Throws GatewayError with a
// one-line explanation when the server refuses, the password is wrong, a
// certificate fails or the server is no RFB server.
VncOpeningResult runVncServerOpening(ServerTransport& server, const VncOpeningSettings& settings);

// Longest desktop name or reason text taken from a server.
inline constexpr std::uint32_t maxServerText = 64 * 1024;
