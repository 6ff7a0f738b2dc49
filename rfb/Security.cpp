#include "rfb/Security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

// The low-level DES interface is deprecated in OpenSSL 3 but remains in
// libcrypto; the EVP form would need the legacy provider at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

std::uint8_t reverseBits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

void makeSchedule(const std::uint8_t key[8], DES_key_schedule& schedule) {
    DES_cblock reversed;
    for (int i = 0; i < 8; ++i) reversed[i] = reverseBits(key[i]);
    DES_set_key_unchecked(&reversed, &schedule);
    OPENSSL_cleanse(reversed, sizeof reversed);
}

void encryptBlock(const DES_key_schedule& schedule, const std::uint8_t* in, std::uint8_t* out) {
    DES_cblock input;
    DES_cblock output;
    for (int i = 0; i < 8; ++i) input[i] = in[i];
    DES_ecb_encrypt(&input, &output, const_cast<DES_key_schedule*>(&schedule), DES_ENCRYPT);
    for (int i = 0; i < 8; ++i) out[i] = output[i];
}

}  // namespace

std::array<std::uint8_t, 16> vncAuthResponse(const std::array<std::uint8_t, 16>& challenge, const std::string& password) {
    std::uint8_t key[8] = {};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) key[i] = static_cast<std::uint8_t>(password[i]);
    DES_key_schedule schedule;
    makeSchedule(key, schedule);
    std::array<std::uint8_t, 16> response{};
    encryptBlock(schedule, challenge.data(), response.data());
    encryptBlock(schedule, challenge.data() + 8, response.data() + 8);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return response;
}

void encryptWithSharedKey(std::uint8_t* buffer, std::size_t length, std::uint64_t sharedKey) {
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(sharedKey >> (56 - 8 * i));
    DES_key_schedule schedule;
    makeSchedule(key, schedule);
    const std::uint8_t* previous = key;
    for (std::size_t offset = 0; offset + 8 <= length; offset += 8) {
        std::uint8_t* block = buffer + offset;
        for (int i = 0; i < 8; ++i) block[i] ^= previous[i];
        encryptBlock(schedule, block, block);
        previous = block;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&schedule, sizeof schedule);
}

#pragma GCC diagnostic pop

std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
    __extension__ typedef unsigned __int128 Wide;
    std::uint64_t result = 1 % modulus;
    base %= modulus;
    while (exponent > 0) {
        if (exponent & 1) result = static_cast<std::uint64_t>(static_cast<Wide>(result) * base % modulus);
        base = static_cast<std::uint64_t>(static_cast<Wide>(base) * base % modulus);
        exponent >>= 1;
    }
    return result;
}

bool randomPrivateValue(std::uint64_t& value) {
    std::uint32_t drawn = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&drawn), sizeof drawn) != 1) return false;
    // 31 bits, as the peers of this logon type expect, and never 0 or 1.
    value = (drawn & 0x7FFFFFFFu) | 2u;
    return true;
}
