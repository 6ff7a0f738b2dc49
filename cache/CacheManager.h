#pragma once

#include "cache/Cache.h"
#include "cache/CacheManagerListener.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The agent-driven store of update fragments. The agent decides what is
// stored and under which uid; the manager stores, replays, keeps the store
// under its limit by evicting the least recently used entries, and hands out
// the evicted uids so that the agent stops referring to them.
//
// All operations run on the session thread; the mutex still guards the
// store because the owner may clear it or query it from elsewhere.
class CacheManager {
public:
    static constexpr std::uint16_t defaultLimitMegabytes = 150;
    static constexpr std::int64_t megabyte = 1048576;

    CacheManager();
    virtual ~CacheManager();
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    // Writes on the channel "CacheManager" at level 0 (Debug) to 4 (Fatal).
    virtual void log(const std::string& message, int level);

    void setLimit(std::uint16_t megabytes);
    std::uint16_t limit() const;
    void setListener(std::weak_ptr<CacheManagerListener> listener);

    // Recording an entry (begin marker .. end marker).
    void openEntry(std::uint32_t uid);
    bool entryOpen() const;
    void capture(const std::uint8_t* bytes, std::size_t n);
    void commitEntry();

    // Replaying an entry: the uid comes from a replay marker; readPacket is
    // the cache source. It returns the bytes copied (at most capacity) or -1
    // when the entry is unknown or exhausted.
    void setReplayUid(std::uint32_t uid);
    std::uint32_t replayUid() const;
    int readPacket(std::uint8_t* dest, std::size_t capacity);

    // Evicts least recently used entries until the store is below 90 % of
    // the limit; returns their uids, oldest first, after the uids of entries
    // that were dropped while being recorded because they alone exceeded
    // the limit (the agent believes them stored and must forget them too).
    std::vector<std::uint32_t> evictEntries();
    void clearEntries();

    // The store as it stands between two updates, for a player's seek. The
    // entries are shared with the store, and with other viewers' stores: a
    // committed entry never changes (a new recording under its uid is a new
    // entry, and a replay keeps its place in the manager).
    struct Snapshot {
        std::unordered_map<std::uint32_t, std::shared_ptr<Cache>> entries;
        std::list<std::uint32_t> order;
        std::vector<std::uint32_t> droppedUids;
        std::int64_t stored = 0;
        std::uint64_t totalCache = 0;
        std::uint64_t totalWithoutCache = 0;
    };
    // Null while an entry is being recorded or replayed.
    std::shared_ptr<const Snapshot> snapshot() const;
    void restore(const Snapshot& snapshot);

    // Introspection for reports and tests.
    std::int64_t storedBytes() const;
    std::size_t entryCount() const;
    bool contains(std::uint32_t uid) const;

private:
    void logSummary();
    int readLocked(std::uint8_t* dest, std::size_t capacity);
    void notifyListener(void (CacheManagerListener::*event)());

    mutable std::mutex mutex;  // guards everything below
    std::unordered_map<std::uint32_t, std::shared_ptr<Cache>> entries;
    std::list<std::uint32_t> order;  // least recently used first
    std::weak_ptr<CacheManagerListener> listener;
    std::shared_ptr<Cache> currentReplay;
    Cache::Cursor replayCursor;
    std::shared_ptr<Cache> currentRecording;
    bool recordingDropped = false;
    std::vector<std::uint32_t> droppedUids;
    std::uint32_t pendingReplayUid = 0;
    // Bytes the cached content cost with the cache (each entry once, as
    // recorded) and would have cost without it (each entry every time it was
    // recorded or replayed): the difference is what replays saved.
    std::uint64_t totalCache = 0;
    std::uint64_t totalWithoutCache = 0;
    std::int64_t stored = 0;
    std::uint16_t limitMegabytes = defaultLimitMegabytes;
};
