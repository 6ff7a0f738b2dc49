#include "rfb/ClientSnapshot.h"

#include "rfb/FrameBufferOps.h"
#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/Decoders.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

// The history of a zlib stream and the engine's state around it.
constexpr std::size_t bytesPerStream = 48 * 1024;

std::size_t frameBufferBytes(const RfbClient* client) {
    return static_cast<std::size_t>(client->allocatedWidth) * static_cast<std::size_t>(client->allocatedHeight) *
           static_cast<std::size_t>(client->allocatedBytesPerPixel);
}

bool betweenMessages(const RfbClient* client) {
    const ExtensionSettings* extension = client->extension;
    if (!client->atMessageStart || client->buffered != 0) return false;
    if (extension && (extension->inUpdate || extension->replaying || extension->capturing)) return false;
    return !client->cacheReplay.firstPending && !client->cacheReplay.countSuspended;
}

}  // namespace

bool SnapshotPixels::assign(const std::uint8_t* from, std::size_t n) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const bool huge = n >= hugePage / 2;
    const std::size_t size = huge ? (n + hugePage - 1) / hugePage * hugePage : n;
    bytes.reset(static_cast<std::uint8_t*>(huge ? std::aligned_alloc(hugePage, size) : std::malloc(size)));
    length = capacity = bytes ? n : 0;
    if (!bytes) return n == 0;
    if (huge) {
        capacity = size;
        // Advice only: without huge pages the copy takes ordinary ones.
        ::madvise(bytes.get(), size, MADV_HUGEPAGE);
    }
    std::memcpy(bytes.get(), from, n);
    return true;
}

std::size_t ClientSnapshot::bytes() const { return sizeof(*this) + pixels.held() + 5 * bytesPerStream; }

std::unique_ptr<ClientSnapshot> takeClientSnapshot(RfbClient* client) {
    if (!betweenMessages(client)) return nullptr;
    auto snapshot = std::unique_ptr<ClientSnapshot>(new (std::nothrow) ClientSnapshot);
    if (!snapshot) return nullptr;
    if (client->pixels && !snapshot->pixels.assign(client->pixels, frameBufferBytes(client))) return nullptr;
    snapshot->width = client->width;
    snapshot->height = client->height;
    snapshot->pixelFormat = client->pixelFormat;
    snapshot->requestRect = client->requestRect;
    if (const ExtensionSettings* extension = client->extension) {
        snapshot->sampleBits = extension->sampleBits;
        snapshot->sampleCount = extension->sampleCount;
        snapshot->pixelBytes = extension->pixelBytes;
    }
    snapshot->decoders.reset(copyLastingDecoderState(client));
    if (!snapshot->decoders) return nullptr;
    return snapshot;
}

bool restoreClientSnapshot(RfbClient* client, const ClientSnapshot& snapshot) {
    if (!betweenMessages(client) || !snapshot.decoders) return false;
    client->width = snapshot.width;
    client->height = snapshot.height;
    client->pixelFormat = snapshot.pixelFormat;
    client->requestRect = snapshot.requestRect;
    if (ExtensionSettings* extension = client->extension) {
        extension->sampleBits = snapshot.sampleBits;
        extension->sampleCount = snapshot.sampleCount;
        extension->pixelBytes = snapshot.pixelBytes;
        extension->formatPending = false;
        extension->resizedInUpdate = false;
    }
    // The allocation keeps a buffer of the same geometry and tells the
    // viewer of a new one.
    if (!client->callbacks.allocateFrameBuffer || !client->callbacks.allocateFrameBuffer(client)) return false;
    if (frameBufferBytes(client) != snapshot.pixels.size()) return false;
    if (!snapshot.pixels.empty()) std::memcpy(client->pixels, snapshot.pixels.data(), snapshot.pixels.size());
    if (!restoreLastingDecoderState(client, *snapshot.decoders)) return false;
    DrawBracket bracket(client);
    if (client->width > 0 && client->height > 0) notifyPixelRegion(client, 0, 0, client->width, client->height);
    return true;
}
