#include "rfb/CacheMarkers.h"

#include "rfb/Bytes.h"
#include "rfb/Encodings.h"

namespace {

// A rectangle count of 0xFFFF means "until LastRect": markers never adjust it.
constexpr int openEndedCount = 0xFFFF;

bool attached(RfbClient* client) { return findData(client, viewerTag) != nullptr; }

bool entryOpen(RfbClient* client) {
    return attached(client) && client->viewer.cacheEntryOpen && client->viewer.cacheEntryOpen(client);
}

bool readUid(RfbClient* client, std::uint32_t& uid) {
    std::uint8_t bytes[4];
    if (!receiveBytes(client, bytes, sizeof bytes)) return false;
    uid = readU32(bytes);
    return true;
}

}  // namespace

MarkerResult handleCacheMarker(RfbClient* client, const RectangleHeader& header, int index, int& count) {
    ExtensionSettings* extension = client->extension;
    if (!extension) return MarkerResult::NotAMarker;
    CacheReplayState& replay = client->cacheReplay;
    std::uint32_t uid = 0;
    switch (header.encoding) {
    case encodingCacheBegin:
        // The begin and end markers are not part of the agent's count.
        if (count != openEndedCount) count += 2;
        if (!readUid(client, uid)) return MarkerResult::Failed;
        if (attached(client) && client->viewer.openCacheEntry) client->viewer.openCacheEntry(client, uid);
        extension->capturing = true;
        return MarkerResult::Counted;

    case encodingCacheEnd: {
        extension->capturing = false;
        extension->replaying = false;
        if (entryOpen(client)) {
            // The u32 after the end marker of a recorded entry is not stored.
            if (!readUid(client, uid)) return MarkerResult::Failed;
            if (client->viewer.commitCacheEntry) client->viewer.commitCacheEntry(client);
            return MarkerResult::Counted;
        }
        // The end of a replayed entry, whose header came from the cache.
        const bool suspended = replay.countSuspended;
        const int saved = replay.savedCount;
        replay = CacheReplayState();
        if (suspended) count = index - 1 + saved;
        return MarkerResult::Counted;
    }

    case encodingCacheReplay: {
        if (count != openEndedCount) count += 1;
        if (!readUid(client, uid)) return MarkerResult::Failed;
        if (attached(client) && client->viewer.setCacheReplayUid) client->viewer.setCacheReplayUid(client, uid);
        extension->replaying = true;
        replay.markerX = header.x;
        replay.markerY = header.y;
        replay.markerW = header.w;
        replay.markerH = header.h;
        replay.firstPending = true;
        return MarkerResult::NotCounted;
    }
    default: return MarkerResult::NotAMarker;
    }
}

void translateReplayedRectangle(RfbClient* client, RectangleHeader& header, int index, int& count) {
    if (!attached(client) || !client->viewer.cacheReplayPending || !client->viewer.cacheReplayPending(client)) return;
    CacheReplayState& replay = client->cacheReplay;
    if (replay.firstPending) {
        replay.firstPending = false;
        if (header.x != replay.markerX || header.y != replay.markerY) {
            replay.dx = replay.markerX - header.x;
            replay.dy = replay.markerY - header.y;
        }
    }
    header.x += replay.dx;
    header.y += replay.dy;
    if (count != openEndedCount && header.encoding == encoding::tight) {
        replay.savedCount = count - index;
        replay.countSuspended = true;
        count = openEndedCount;
    }
}
