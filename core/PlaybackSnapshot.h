#pragma once

#include "cache/CacheManager.h"
#include "rfb/ClientSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The cursor shape the viewer showed last, as it handed it to the window.
struct CursorShapeShown {
    int hotX = 0;
    int hotY = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

// What a viewer in playback has built up to a moment between two server
// messages: the protocol client's snapshot, the update cache's entries and
// the cursor. A player takes them while it plays and puts one back to seek.
struct PlaybackSnapshot {
    std::unique_ptr<ClientSnapshot> client;
    std::shared_ptr<const CacheManager::Snapshot> cache;  // null without a cache
    std::optional<CursorShapeShown> cursor;
    int cursorX = 0;
    int cursorY = 0;

    // The memory the snapshot holds on its own (cache entries are shared
    // with the viewer and other snapshots and are not counted here).
    std::size_t bytes() const { return sizeof(*this) + (client ? client->bytes() : 0); }
};

// Where the viewer's session thread stands when it is about to ask the
// player for the next record.
struct RecordRequestPoint {
    std::uint64_t bytesReceived = 0;  // every byte read from the player so far
    bool betweenMessages = false;     // it waits for the first byte of a message, nothing buffered
};
