// This project's client decoding a captured stream: the same message loop the
// decoder tests use, through decodeRectangle.

#include "AllocationCounter.h"
#include "PeerDecoders.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "tools/capture/CapturedStreamDecoder.h"

#include <cstring>
#include <vector>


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
    while (ok && !capturedStreamAtEnd(client)) {
        const CapturedMessage message = decodeCapturedMessage(client);
        ok = message.ok;
        run.pixels += message.pixels;
        if (message.update) ++run.updates;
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
