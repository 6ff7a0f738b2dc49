// This project's client reading a captured stream through the viewer's
// message loop (processServerMessage), as the capture tests do.

#include "AllocationCounter.h"
#include "PeerDecoders.h"
#include "tools/capture/CapturedStreamClient.h"

#include <cstring>
#include <exception>
#include <memory>

DecodeRun runOurs(const StreamSetup& setup) {
    DecodeRun run;
    std::unique_ptr<CapturedStreamClient> stream;
    try {
        stream = std::make_unique<CapturedStreamClient>(setup.width, setup.height, *setup.stream);
    } catch (const std::exception&) {
        return run;
    }

    // Resident before the clock starts, as libvncclient's is and as a
    // session's framebuffer is after its first update.
    std::memset(stream->client()->pixels, 0,
                static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height) * 4);

    const double start = threadCpuSeconds();
    bool ok = true;
    while (ok && !stream->atEnd()) {
        const CapturedMessage message = stream->next();
        ok = message.ok;
        run.pixels += message.pixels;
        if (message.update) ++run.updates;
        if (setup.countAllocations && run.updates == 1) startCountingAllocations();
    }
    run.seconds = threadCpuSeconds() - start;
    if (setup.countAllocations) run.steadyAllocations = stopCountingAllocations();
    run.ok = ok;
    run.frame.resize(static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height));
    std::memcpy(run.frame.data(), stream->client()->pixels, run.frame.size() * 4);
    return run;
}
