#pragma once

#include <stdexcept>
#include <string>

// Why the way to a VNC server could not be opened or kept; each kind has
// its own exit code in opcontrol.
enum class GatewayFailure {
    unreachable,     // the name does not resolve, or no connection
    notRfb,          // the server speaks something else, or breaks off the opening
    refused,         // the server refuses the connection, or offers nothing we accept
    authentication,  // wrong password or user name, or no password to give
    tls,             // the TLS handshake or the server's certificate fails
};

struct GatewayError : std::runtime_error {
    GatewayError(GatewayFailure kind, const std::string& message) : std::runtime_error(message), failure(kind) {}
    GatewayFailure failure;
};
