// Differential target: the viewer's LZO1X decompressor and liblzo2's safe
// one must agree on every input. The first two bytes set the room for
// output (in units of 4 bytes, as pixels come); the rest is the stream.
#include "rfb/decoders/Lzo1x.h"

#include <lzo/lzo1x.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) __builtin_trap();
    const std::size_t capacity = (std::size_t{data[0]} | std::size_t{data[1]} << 8) * 4;
    const std::uint8_t* in = data + 2;
    const std::size_t length = size - 2;

    std::vector<std::uint8_t> ours(capacity + 1), theirs(capacity + 1);
    std::size_t oursProduced = capacity;
    const int oursResult = static_cast<int>(lzo1xDecompress(in, length, ours.data(), oursProduced));
    lzo_uint theirsProduced = capacity;
    const int theirsResult = lzo1x_decompress_safe(in, length, theirs.data(), &theirsProduced, nullptr);

    // The same verdict, and when both succeed the same bytes. Neither may
    // claim more output than it had room for.
    if (oursResult != theirsResult || oursProduced > capacity) __builtin_trap();
    if (oursResult == 0 &&
        (oursProduced != theirsProduced || std::memcmp(ours.data(), theirs.data(), oursProduced) != 0))
        __builtin_trap();
    return 0;
}
