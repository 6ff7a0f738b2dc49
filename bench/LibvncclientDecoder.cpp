// Debian's libvncclient decoding the same stream, configured with the same
// pixel format, reading from the same kind of socket.

#include "AllocationCounter.h"
#include "PeerDecoders.h"
#include "tools/capture/StreamFeeder.h"

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

namespace {

void quiet(const char*, ...) {}

struct Progress {
    int updates = 0;
    bool counting = false;
};
Progress progress;

void updateFinished(rfbClient*) {
    ++progress.updates;
    if (progress.counting && progress.updates == 1) startCountingAllocations();
}

}  // namespace

DecodeRun runLibvncclient(const StreamSetup& setup) {
    DecodeRun run;
    rfbClientLog = rfbClientErr = quiet;
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.bitsPerPixel = 32;
    client->format.depth = 24;
    client->format.bigEndian = 0;
    client->format.trueColour = 1;
    client->format.redMax = client->format.greenMax = client->format.blueMax = 255;
    client->format.redShift = 0;
    client->format.greenShift = 8;
    client->format.blueShift = 16;
    client->width = setup.width;
    client->height = setup.height;
    client->FinishedFrameBufferUpdate = updateFinished;
    // The standard client messages (types 0 and 2 to 6) allowed, as a
    // handshake leaves them: libvncclient then requests the next update after
    // each one, as our client does, and both pay for that write.
    client->supportedMessages.client2server[0] = 0x7D;
    if (!client->MallocFrameBuffer(client)) return run;
    // Resident before the clock starts, as ours is and as a session's
    // framebuffer is after its first update: fresh pages would otherwise be
    // faulted in during every timed run.
    std::memset(client->frameBuffer, 0, static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height) * 4);

    StreamFeeder feeder(*setup.stream);
    client->sock = feeder.takeClientSocket();
    progress = {0, setup.countAllocations};

    const double start = threadCpuSeconds();
    while (HandleRFBServerMessage(client)) {
    }
    run.seconds = threadCpuSeconds() - start;
    if (setup.countAllocations) run.steadyAllocations = stopCountingAllocations();
    run.updates = progress.updates;
    run.ok = true;
    run.frame.resize(static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height));
    std::memcpy(run.frame.data(), client->frameBuffer, run.frame.size() * 4);
    // The framebuffer is the caller's to free: rfbClientCleanup leaves it.
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);  // closes the socket
    return run;
}
