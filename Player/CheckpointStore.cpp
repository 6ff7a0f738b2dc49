/*
 * Keeps playback snapshots in recording order and thins them out when they outgrow the budget. The
 * filler asks whether a moment is wanted and then adds its snapshot; a seeking player looks up the
 * nearest earlier one, or waits while a nearer one may still come. One mutex guards the list, the
 * spacing and the end flag, and the Locked helpers expect the caller to hold it.
 */
#include "Player/CheckpointStore.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

CheckpointStore::CheckpointStore(std::chrono::milliseconds firstSpacing, std::size_t budgetBytes)
    : budget(budgetBytes), spacing(firstSpacing) {}

bool CheckpointStore::wants(std::int64_t ms, std::int64_t offset) const {
    std::lock_guard lock(mutex);
    if (checkpoints.empty()) return true;
    const Checkpoint& last = *checkpoints.back();
    // The offset must grow too, so a filler that was put back to an earlier place does not add the
    // same stretch twice.
    return offset > last.offset && ms - last.ms >= spacing.count();
}

std::int64_t CheckpointStore::nextWantedMs() const {
    std::lock_guard lock(mutex);
    return nextWantedMsLocked();
}

std::int64_t CheckpointStore::nextWantedMsLocked() const {
    return checkpoints.empty() ? std::numeric_limits<std::int64_t>::min() : checkpoints.back()->ms + spacing.count();
}

void CheckpointStore::add(std::int64_t ms, std::int64_t offset, std::unique_ptr<PlaybackSnapshot> snapshot) {
    if (!snapshot) return;
    auto kept = std::make_shared<Checkpoint>();
    kept->ms = ms;
    kept->offset = offset;
    kept->snapshot = std::move(snapshot);
    std::lock_guard lock(mutex);
    // Checked again under this lock, since another add may have come after wants(); it keeps the
    // offsets strictly rising.
    if (!checkpoints.empty() && offset <= checkpoints.back()->offset) return;
    checkpoints.push_back(std::move(kept));
    // The size is summed afresh each round, because cache entries that a remaining snapshot shares
    // are not freed. With snapshots at 0, 10, 20 and 30 s and a spacing of 10 s, one round leaves
    // 0, 20 and 30 s, and the next is wanted at 50 s. Two always stay, even over budget, which
    // also ends the loop.
    while (checkpoints.size() > 2 && statsLocked().bytes > budget) {
        // Every second one after the first goes; the newest stays.
        std::vector<std::shared_ptr<const Checkpoint>> thinned;
        for (std::size_t i = 0; i < checkpoints.size(); ++i)
            if (i % 2 == 0 || i + 1 == checkpoints.size()) thinned.push_back(std::move(checkpoints[i]));
        checkpoints = std::move(thinned);
        spacing *= 2;
    }
    changed.notify_all();
}

std::shared_ptr<const Checkpoint> CheckpointStore::before(std::int64_t ms) const {
    std::lock_guard lock(mutex);
    if (checkpoints.empty()) return nullptr;
    const auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), ms,
                                        [](std::int64_t t, const auto& c) { return t < c->ms; });
    // upper_bound finds the first snapshot later than ms, so the one before it is the answer, and
    // among equal times the last.
    return after == checkpoints.begin() ? checkpoints.front() : *(after - 1);
}

void CheckpointStore::finish() {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
}

bool CheckpointStore::finished() const {
    std::lock_guard lock(mutex);
    return done;
}

bool CheckpointStore::mayComeNearer(std::int64_t ms) const {
    std::lock_guard lock(mutex);
    return mayComeNearerLocked(ms);
}

bool CheckpointStore::awaitNearest(std::int64_t ms, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    // finish() and add() both wake this wait; a true result means the time ran out while a nearer
    // snapshot was still possible.
    changed.wait_for(lock, timeout, [&] { return !mayComeNearerLocked(ms); });
    return mayComeNearerLocked(ms);
}

// With the last snapshot at 10000 ms and a spacing of 2000, a seek to 11000 need not wait, while
// one to 12000 may.
bool CheckpointStore::mayComeNearerLocked(std::int64_t ms) const { return !done && nextWantedMsLocked() <= ms; }

CheckpointStore::Stats CheckpointStore::stats() const {
    std::lock_guard lock(mutex);
    return statsLocked();
}

CheckpointStore::Stats CheckpointStore::statsLocked() const {
    Stats stats;
    std::unordered_set<const Cache*> counted;
    for (const auto& c : checkpoints) {
        ++stats.count;
        stats.bytes += c->snapshot->bytes();
        if (!c->snapshot->cache) continue;
        for (const auto& [uid, entry] : c->snapshot->cache->entries)
            if (counted.insert(entry.get()).second) stats.bytes += entry->size();
    }
    return stats;
}
