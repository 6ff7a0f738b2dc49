// This project's client decoding a captured stream: the same message loop the
// decoder tests use, through decodeRectangle.

#include "AllocationCounter.h"
#include "PeerDecoders.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "rfb/decoders/Decoders.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace {

bool atEnd(RfbClient* client) {
    if (client->buffered != 0) return false;
    std::uint8_t byte;
    return ::recv(client->socket, &byte, 1, MSG_PEEK) == 0;
}

std::uint32_t u32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool decodeMessage(RfbClient* client, DecodeRun& run) {
    std::uint8_t type, b[12];
    if (!receiveBytes(client, &type, 1)) return false;
    switch (type) {
    case 0: {
        if (!receiveBytes(client, b, 3)) return false;
        const int count = (b[1] << 8) | b[2];
        for (int i = 0; i < count; ++i) {
            if (!receiveBytes(client, b, 12)) return false;
            const int x = (b[0] << 8) | b[1], y = (b[2] << 8) | b[3], w = (b[4] << 8) | b[5], h = (b[6] << 8) | b[7];
            const auto encoding = static_cast<std::int32_t>(u32(b + 8));
            if (encoding == -224) break;
            if (x + w > client->width || y + h > client->height) return false;
            if (decodeRectangle(client, encoding, x, y, w, h) != DecodeResult::Ok) return false;
            run.pixels += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        }
        ++run.updates;
        return true;
    }
    case 1: {
        if (!receiveBytes(client, b, 5)) return false;
        std::vector<std::uint8_t> colours(static_cast<std::size_t>((b[3] << 8) | b[4]) * 6);
        return receiveBytes(client, colours.data(), colours.size());
    }
    case 2: return true;
    case 3: {
        if (!receiveBytes(client, b, 7)) return false;
        std::vector<std::uint8_t> text(u32(b + 3));
        return receiveBytes(client, text.data(), text.size());
    }
    default: return false;
    }
}

}  // namespace

DecodeRun runOurs(const StreamSetup& setup) {
    DecodeRun run;
    RfbClient* client = createClient(8, 4);
    client->width = setup.width;
    client->height = setup.height;
    if (!allocateFrameBuffer(client)) return run;
    StreamFeeder feeder(*setup.stream);
    client->socket = feeder.clientSocket();
    feeder.releaseClientSocket();

    const double start = threadCpuSeconds();
    bool ok = true;
    while (ok && !atEnd(client)) {
        ok = decodeMessage(client, run);
        if (setup.countAllocations && run.updates == 1) startCountingAllocations();
    }
    run.seconds = threadCpuSeconds() - start;
    if (setup.countAllocations) run.steadyAllocations = stopCountingAllocations();
    run.ok = ok;
    run.frame.resize(static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height));
    std::memcpy(run.frame.data(), client->pixels, run.frame.size() * 4);
    destroyClient(client);
    return run;
}
