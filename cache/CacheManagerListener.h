#pragma once

// What the cache manager tells its owner (the viewer). Called with the
// manager's mutex held: implementations only set flags.
class CacheManagerListener {
public:
    virtual ~CacheManagerListener() = default;
    // The last packet of the entry being replayed has been read.
    virtual void onCacheReplayEnd() = 0;
    // The store has grown past its limit: report evictions at the end of
    // the current update.
    virtual void onCacheOverLimit() = 0;
};
