#pragma once

// The cryptography of the two password-based security types.

#include <array>
#include <cstdint>
#include <string>

// VNC authentication: the 16-byte challenge encrypted with DES under the
// first 8 bytes of the password (zero padded), each key byte bit-reversed.
std::array<std::uint8_t, 16> vncAuthResponse(const std::array<std::uint8_t, 16>& challenge, const std::string& password);

// Diffie-Hellman logon: base^exponent mod modulus without overflow
// (modulus above 0).
std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus);

// A random private value for the key exchange, from the system's
// cryptographic random source; false when none could be drawn.
bool randomPrivateValue(std::uint64_t& value);

// Encrypts a buffer (a multiple of 8 bytes) in place with DES in CBC mode,
// the key (bit-reversed per byte) also serving as the initial vector.
void encryptWithSharedKey(std::uint8_t* buffer, std::size_t length, std::uint64_t sharedKey);
