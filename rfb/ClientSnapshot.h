#pragma once

#include "rfb/RfbClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// A copy of a framebuffer. One of a megabyte or more sits in transparent
// huge pages where the system offers them: copying a 1080p screen then
// faults in one page instead of five hundred, which is most of a
// snapshot's cost.
class SnapshotPixels {
public:
    // False when memory runs out (the copy is then empty).
    bool assign(const std::uint8_t* from, std::size_t n);
    const std::uint8_t* data() const { return bytes.get(); }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    // The memory held, rounded up to whole huge pages when they are used.
    std::size_t held() const { return capacity; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> bytes;
    std::size_t length = 0;
    std::size_t capacity = 0;
};

// What a connection has decoded up to a moment between two server messages:
// the framebuffer with its geometry and pixel format, and the decoders'
// lasting state (the zlib streams with their history). Restoring it makes
// the client decode the bytes that followed that moment exactly as it did
// then: a recording's player seeks with it.
struct ClientSnapshot {
    SnapshotPixels pixels;
    int width = 0;
    int height = 0;
    PixelFormat pixelFormat;
    RequestRect requestRect;
    int sampleBits = 8;
    int sampleCount = 3;
    int pixelBytes = 4;
    std::unique_ptr<DecoderState, DecoderStateDeleter> decoders;

    // About what the snapshot holds in memory.
    std::size_t bytes() const;
};

// A snapshot of the client, taken on its session thread; null unless the
// client waits for the first byte of a server message with nothing left in
// its receive buffer and no update, cache replay or capture under way, or
// when memory runs out.
std::unique_ptr<ClientSnapshot> takeClientSnapshot(RfbClient* client);

// Puts the client back to the snapshot, on its session thread at a moment
// when a snapshot could be taken. The viewer hears of it as of an update: a
// new size through the allocation callback, then the whole framebuffer as
// one pixel region between the draw's begin and end. False when it fails
// (the framebuffer or a stream could not be made): the session cannot go on.
bool restoreClientSnapshot(RfbClient* client, const ClientSnapshot& snapshot);
