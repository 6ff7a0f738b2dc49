#pragma once

#include <cstddef>
#include <cstdint>

// LZO1X decompression of untrusted input: every read stays inside the input,
// every write inside the output, every back-reference inside what has been
// written. The results are those of liblzo2's safe decompressor, whose codes
// the log shows.
enum class Lzo1xResult : int {
    ok = 0,
    inputOverrun = -4,
    outputOverrun = -5,
    lookbehindOverrun = -6,
    inputNotConsumed = -8,
};

// Decompresses `length` bytes of `in` into `out`, which has room for
// `produced` bytes; on return `produced` holds the bytes written (also when
// the result is an error).
Lzo1xResult lzo1xDecompress(const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t& produced);
