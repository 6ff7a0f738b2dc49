// Feeds arbitrary bytes to the protocol client as the agent's stream: the
// first byte chooses the client's pixel size and whether the opening
// handshake or the message loop is fuzzed. The client reads from one end of
// a socket pair whose other end holds the input, then the end of stream.
// Every input must end in a refused message or the end of the stream, never
// a crash, an overrun or a hang; and after every update the window's picture,
// kept from what the decoders report, must equal the framebuffer.
#include "cache/CacheManager.h"
#include "logging/Logger.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "tools/picturecheck/WindowPictureCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

CacheManager* cacheOf(RfbClient* client) { return static_cast<CacheManager*>(client->extension->captureUser); }

// The update cache, wired as the viewer wires it.
void attachCache(RfbClient* client, CacheManager& cache) {
    static int viewerStandIn;
    attachData(client, viewerTag, &viewerStandIn);
    ExtensionSettings* ext = client->extension;
    ext->cacheEnabled = true;
    ext->captureUser = ext->cacheUser = &cache;
    ext->captureSink = [](void* user, const std::uint8_t* bytes, std::size_t n) {
        static_cast<CacheManager*>(user)->capture(bytes, n);
    };
    ext->cacheSource = [](void* user, std::uint8_t* dest, std::size_t n) {
        return static_cast<CacheManager*>(user)->readPacket(dest, n);
    };
    auto& v = client->viewer;
    v.openCacheEntry = [](RfbClient* c, std::uint32_t uid) { cacheOf(c)->openEntry(uid); };
    v.cacheEntryOpen = [](RfbClient* c) { return cacheOf(c)->entryOpen(); };
    v.commitCacheEntry = [](RfbClient* c) { cacheOf(c)->commitEntry(); };
    v.setCacheReplayUid = [](RfbClient* c, std::uint32_t uid) { cacheOf(c)->setReplayUid(uid); };
    v.cacheReplayPending = [](RfbClient* c) { return cacheOf(c)->replayUid() != 0; };
    v.clearCache = [](RfbClient* c) { cacheOf(c)->clearEntries(); };
    v.takeEvictedEntries = [](RfbClient* c) { return cacheOf(c)->evictEntries(); };
}

}  // namespace

// The client's log lines are written as in the viewer, into a folder of
// their own under the temporary directory.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = std::filesystem::temp_directory_path() / "opview-fuzz";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    initLogging("Quorvista");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 60000) return 0;  // the input must fit the socket buffer
    const std::uint8_t mode = data[0];
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
    const int bufferSize = 1 << 20;
    setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    if (write(sockets[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(sockets[0]);
        close(sockets[1]);
        return 0;
    }
    shutdown(sockets[1], SHUT_WR);

    static const int layouts[3][2] = {{8, 1}, {5, 2}, {8, 4}};
    const auto& layout = layouts[mode % 3];
    RfbClient* client = createClient(layout[0], layout[1]);
    auto extension = std::make_unique<ExtensionSettings>();
    extension->sampleBits = layout[0];
    extension->pixelBytes = layout[1];
    client->extension = extension.get();
    client->socket = sockets[0];
    client->acceptsNewFrameBufferSize = true;
    client->remoteCursor = true;
    CacheManager cache;
    cache.setLimit(1);
    attachCache(client, cache);
    makeNonBlocking(client->socket);

    if (mode & 0x80) {
        // The opening handshake and ServerInit.
        if (negotiateProtocol(client)) {
            client->width = client->serverInitMessage.framebufferWidth;
            client->height = client->serverInitMessage.framebufferHeight;
            if (client->width <= maxFrameBufferSide && client->height <= maxFrameBufferSide)
                allocateFrameBuffer(client);
        }
    } else {
        // The message loop on a small desktop.
        client->width = 64 + (mode & 0x3F);
        client->height = 48;
        client->versionMajor = 3;
        client->versionMinor = 11;
        std::memset(client->serverMessageMask.data(), 0xFF, client->serverMessageMask.size());
        if (allocateFrameBuffer(client)) {
            // Up to 512 x 512 pixels: larger screens come only from resizes,
            // and converting them would take the fuzzer's time.
            const WindowPictureCheck picture(client, 512 * 512);
            while (processServerMessage(client)) {
            }
            if (picture.firstMismatch()) {
                std::fprintf(stderr, "%s\n", picture.firstMismatch()->c_str());
                std::abort();
            }
        }
    }
    destroyClient(client);  // closes sockets[0]
    close(sockets[1]);
    return 0;
}
