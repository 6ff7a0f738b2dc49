#pragma once

#include "core/PlaybackSnapshot.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A snapshot of a playback viewer and where in the recording it was taken.
struct Checkpoint {
    std::int64_t ms = 0;      // the time of the last record it holds
    std::int64_t offset = 0;  // the file offset of the next record
    std::unique_ptr<PlaybackSnapshot> snapshot;
};

// The snapshots a player seeks with, in the recording's order, within a
// memory budget: at least `spacing` of recording time apart; when they would
// take more than the budget, every second one goes and the spacing doubles.
// One player fills it (the one that plays, or one that indexes the recording
// at full speed beside it), and the one that plays puts them back; any
// thread. A snapshot's viewer does not matter: it holds the decoded state.
class CheckpointStore {
public:
    struct Stats {
        std::size_t count = 0;
        std::size_t bytes = 0;  // cache entries shared between snapshots count once
    };

    CheckpointStore(std::chrono::milliseconds spacing, std::size_t budgetBytes);

    // Whether a snapshot of that moment is wanted.
    bool wants(std::int64_t ms, std::int64_t offset) const;
    // The moment from which the next snapshot is wanted (the lowest value
    // while there is none: the first is wanted at once).
    std::int64_t nextWantedMs() const;
    void add(std::int64_t ms, std::int64_t offset, std::unique_ptr<PlaybackSnapshot> snapshot);
    // The latest snapshot at or before ms (the first when all lie after it);
    // null when there is none. It stays valid while held.
    std::shared_ptr<const Checkpoint> before(std::int64_t ms) const;
    // The filler has come to the end of the recording, or gave up.
    void finish();
    bool finished() const;
    // Whether a snapshot nearer to ms (at or before it, after the latest)
    // may still come: the filler goes on and has not passed ms.
    bool mayComeNearer(std::int64_t ms) const;
    // Waits until no nearer snapshot can come, at most for `timeout`
    // (every added snapshot looks again); returns mayComeNearer(ms).
    bool awaitNearest(std::int64_t ms, std::chrono::milliseconds timeout) const;
    Stats stats() const;

private:
    Stats statsLocked() const;
    bool mayComeNearerLocked(std::int64_t ms) const;
    std::int64_t nextWantedMsLocked() const;

    const std::size_t budget;
    mutable std::mutex mutex;  // everything below
    mutable std::condition_variable changed;  // a snapshot was added, or the filler finished
    std::chrono::milliseconds spacing;
    std::vector<std::shared_ptr<const Checkpoint>> checkpoints;
    bool done = false;
};
