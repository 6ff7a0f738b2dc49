// The crash handler's configuration packet, as the handler reads it from its
// client: arbitrary packets are refused or decoded, never crash, and what
// decodes encodes again into a packet that decodes to the same.
#include "crash/HandlerProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> packet(data, data + size);
    const auto decoded = crash::decodeConfiguration(packet);
    if (!decoded) return 0;
    const auto again = crash::decodeConfiguration(crash::encodeConfiguration(*decoded));
    if (!again || again->uploadUrl != decoded->uploadUrl || again->annotations != decoded->annotations) std::abort();
    return 0;
}
