#pragma once

#include <cstddef>
#include <cstdint>

// Writes all n bytes to a connected socket, waiting as long as the peer
// needs; false when the connection fails or ends first. No SIGPIPE.
bool sendAll(int socket, const std::uint8_t* bytes, std::size_t n);
