// The protocol client reports through plain function pointers; these
// forwarders find the viewer attached to the client and call its member.

#include "cache/CacheManager.h"
#include "core/Viewer.h"

#include <type_traits>
#include <vector>

namespace {

Viewer* viewerOf(RfbClient* client) { return static_cast<Viewer*>(findData(client, viewerTag)); }

// Forwarder<&Viewer::member>::call has the client's hook signature: the
// viewer's member with the client in front. Without an attached viewer
// nothing is called, and a hook that answers answers false.
template <auto member>
struct Forwarder;

template <typename Result, typename... Args, Result (Viewer::*member)(Args...)>
struct Forwarder<member> {
    static Result call(RfbClient* client, Args... args) {
        Viewer* viewer = viewerOf(client);
        if constexpr (std::is_void_v<Result>) {
            if (viewer) (viewer->*member)(args...);
        } else {
            return viewer ? (viewer->*member)(args...) : Result{};
        }
    }
};

template <auto member>
constexpr auto forward = &Forwarder<member>::call;

// The client counts clipboard bytes in size_t, the viewer in int.
void forwardCutText(RfbClient* c, const char* text, std::size_t length) {
    if (auto* v = viewerOf(c)) v->onServerCutText(text, static_cast<int>(length));
}

std::vector<std::uint32_t> forwardEvictions(RfbClient* c) {
    auto* v = viewerOf(c);
    if (!v || !v->getCacheManager()) return {};
    return v->getCacheManager()->evictEntries();
}

// The cache manager as the client's capture sink and cache source.
void cacheCapture(void* user, const std::uint8_t* bytes, std::size_t length) {
    static_cast<CacheManager*>(user)->capture(bytes, length);
}
int cacheRead(void* user, std::uint8_t* destination, std::size_t length) {
    return static_cast<CacheManager*>(user)->readPacket(destination, length);
}

}  // namespace

void Viewer::installClientHooks(RfbClient* client, ExtensionSettings* extension) {
    client->compression = sessionCompressionLevel;
    client->remoteCursor = true;
    client->acceptsNewFrameBufferSize = true;
    auto& n = client->viewer;
    n.onCapabilities = forward<&Viewer::onCapabilities>;
    n.onMonitorCountChanged = forward<&Viewer::onMonitorCountChanged>;
    n.onFrameBufferResize = forward<&Viewer::onFrameBufferResize>;
    n.onRegionUpdatedDirect = forward<&Viewer::onRegionUpdatedDirect>;
    n.onRegionUpdated = forward<&Viewer::onRegionUpdated>;
    n.onDrawBegin = forward<&Viewer::onDrawBegin>;
    n.onSolidRegion = forward<&Viewer::onSolidRegion>;
    n.onSolidRegions = forward<&Viewer::onSolidRegions>;
    n.onRunArea = keepsOnlyDecodedArea() ? forward<&Viewer::onSolidRegion> : nullptr;
    n.onPixelRegion = forward<&Viewer::onPixelRegion>;
    n.onCopyRegion = forward<&Viewer::onCopyRegion>;
    n.onDrawEnd = forward<&Viewer::onDrawEnd>;
    n.onControlChanged = forward<&Viewer::onControlChanged>;
    n.onStartRecording = forward<&Viewer::onStartRecording>;
    n.onServerVersion = forward<&Viewer::onServerVersion>;
    n.onForegroundWindowInvalid = forward<&Viewer::onForegroundWindowInvalid>;
    n.onUACRequest = forward<&Viewer::onUACRequest>;
    n.onServerCutText = forwardCutText;
    n.onCursorPos = forward<&Viewer::onCursorPos>;
    n.onCursorShape = forward<&Viewer::onCursorShape>;
    n.onRecordPlay = forward<&Viewer::onRecordPlay>;
    n.onDrawLock = forward<&Viewer::onDrawLock>;
    n.clearCache = forward<&Viewer::clearCache>;
    n.takeEvictedEntries = forwardEvictions;
    n.openCacheEntry = forward<&Viewer::openCacheEntry>;
    n.cacheEntryOpen = forward<&Viewer::cacheEntryOpen>;
    n.commitCacheEntry = forward<&Viewer::commitCacheEntry>;
    n.setCacheReplayUid = forward<&Viewer::setCacheReplayUid>;
    n.cacheReplayPending = forward<&Viewer::cacheReplayPending>;
    attachData(client, viewerTag, this);

    extension->captureSink = cacheCapture;
    extension->captureUser = cacheManager.get();
    extension->cacheSource = cacheRead;
    extension->cacheUser = cacheManager.get();
}

