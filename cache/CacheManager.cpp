#include "cache/CacheManager.h"

#include "logging/Logger.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {
const std::string channel = "CacheManager";
}

CacheManager::CacheManager() { entries.reserve(8); }

CacheManager::~CacheManager() {
    // A destructor must not throw, and the log may already be gone at exit.
    try {
        logSummary();
    } catch (const std::exception&) {
    }
}

void CacheManager::logSummary() {
    if (totalCache > 0 && totalWithoutCache > 0) {
        const std::uint64_t withCache = totalCache / 1024;
        const std::uint64_t without = totalWithoutCache / 1024;
        const std::uint64_t percent = without > 0 ? 100 - (withCache * 100) / without : 0;
        log((boost::format("cache summary (totalCache = %1% KB) (totalWithoutCache = %2% KB) (saved = %3% KB raw "
                           "bytes --> %4%)") %
             withCache % without % (without - withCache) % percent)
                .str(),
            LogInfo);
    }
}

void CacheManager::log(const std::string& message, int level) {
    switch (level) {
    case LogDebug: logDebug(channel, message); break;
    case LogInfo: logInfo(channel, message); break;
    case LogWarning: logWarning(channel, message); break;
    case LogError: logError(channel, message); break;
    default: logFatal(channel, message); break;
    }
}

void CacheManager::setLimit(std::uint16_t megabytes) {
    std::lock_guard lock(mutex);
    limitMegabytes = megabytes;
}

std::uint16_t CacheManager::limit() const {
    std::lock_guard lock(mutex);
    return limitMegabytes;
}

void CacheManager::setListener(std::weak_ptr<CacheManagerListener> newListener) {
    std::lock_guard lock(mutex);
    listener = std::move(newListener);
}

void CacheManager::notifyListener(void (CacheManagerListener::*event)()) {
    if (auto l = listener.lock()) ((*l).*event)();
}

void CacheManager::openEntry(std::uint32_t uid) {
    // An unfinished entry is discarded: the agent started another.
    currentRecording = std::make_shared<Cache>(uid);
    recordingDropped = false;
}

bool CacheManager::entryOpen() const { return currentRecording != nullptr; }

void CacheManager::capture(const std::uint8_t* bytes, std::size_t n) {
    if (!currentRecording || recordingDropped) return;
    // An entry that alone exceeds the whole store's limit could never be
    // kept: drop its data instead of growing without bound. The entry stays
    // open (the agent's end marker still carries its u32) and its uid is
    // reported as evicted once it ends.
    const auto limitBytes = static_cast<std::size_t>(limitMegabytes) * megabyte;
    if (currentRecording->size() + n + 4 > limitBytes) {
        log((boost::format("CacheManager::capture entry larger than the limit, dropped (uid = %1%)") %
             currentRecording->uid())
                .str(),
            LogInfo);
        currentRecording = std::make_shared<Cache>(currentRecording->uid());
        recordingDropped = true;
        return;
    }
    currentRecording->appendPacket(bytes, n);
}

void CacheManager::commitEntry() {
    std::lock_guard lock(mutex);
    if (!currentRecording) return;
    const auto uid = currentRecording->uid();
    if (recordingDropped) {
        droppedUids.push_back(uid);
        recordingDropped = false;
        currentRecording.reset();
        notifyListener(&CacheManagerListener::onCacheOverLimit);
        return;
    }
    // An agent that reuses a stored uid gets the new content: replace the
    // old entry and keep the byte count and the order list consistent.
    if (auto old = entries.find(uid); old != entries.end()) {
        stored -= static_cast<std::int64_t>(old->second->size());
        order.remove(uid);
        if (currentReplay == old->second) currentReplay.reset();
    }
    entries[uid] = currentRecording;
    order.push_back(uid);
    stored += static_cast<std::int64_t>(currentRecording->size());
    totalCache += currentRecording->payloadBytes();
    totalWithoutCache += currentRecording->payloadBytes();
    if (order.size() % 10 == 0 && stored / megabyte > limitMegabytes) notifyListener(&CacheManagerListener::onCacheOverLimit);
    currentRecording.reset();
}

void CacheManager::setReplayUid(std::uint32_t uid) {
    std::lock_guard lock(mutex);
    pendingReplayUid = uid;
}

std::uint32_t CacheManager::replayUid() const {
    std::lock_guard lock(mutex);
    return pendingReplayUid;
}

int CacheManager::readLocked(std::uint8_t* dest, std::size_t capacity) {
    if (!currentReplay) {
        auto found = entries.find(pendingReplayUid);
        if (found == entries.end()) {
            log((boost::format("%1% cache not found (uid = %2%)") % "CacheManager::read" % pendingReplayUid).str(),
                LogInfo);
            return -1;
        }
        currentReplay = found->second;
        replayCursor = {};
        order.remove(pendingReplayUid);
        order.push_back(pendingReplayUid);
        totalWithoutCache += currentReplay->payloadBytes();
    }
    return currentReplay->readPacket(replayCursor, dest, capacity);
}

int CacheManager::readPacket(std::uint8_t* dest, std::size_t capacity) {
    std::lock_guard lock(mutex);
    const int n = readLocked(dest, capacity);
    if (n < 0) {
        log(n == -1 ? "fail to read cache packet size" : "fail to read cache packet", LogInfo);
        return -1;
    }
    if (currentReplay->atEnd(replayCursor)) {
        replayCursor = {};
        currentReplay.reset();
        pendingReplayUid = 0;
        notifyListener(&CacheManagerListener::onCacheReplayEnd);
    }
    return n;
}

std::vector<std::uint32_t> CacheManager::evictEntries() {
    std::lock_guard lock(mutex);
    const std::int64_t target = static_cast<std::int64_t>(limitMegabytes - limitMegabytes / 10) * megabyte;
    std::vector<std::uint32_t> evicted = std::move(droppedUids);
    droppedUids.clear();
    auto it = order.begin();
    while (it != order.end() && stored >= target) {
        if (auto found = entries.find(*it); found != entries.end()) {
            stored -= static_cast<std::int64_t>(found->second->size());
            entries.erase(found);
            evicted.push_back(*it);
        }
        it = order.erase(it);
    }
    return evicted;
}

void CacheManager::clearEntries() {
    std::lock_guard lock(mutex);
    entries.clear();
    entries.rehash(8);
    order.clear();
    droppedUids.clear();
    stored = 0;
    currentReplay.reset();
}

std::shared_ptr<const CacheManager::Snapshot> CacheManager::snapshot() const {
    std::lock_guard lock(mutex);
    if (currentRecording || currentReplay || pendingReplayUid != 0) return nullptr;
    auto copy = std::make_shared<Snapshot>();
    copy->entries = entries;
    copy->order = order;
    copy->droppedUids = droppedUids;
    copy->stored = stored;
    copy->totalCache = totalCache;
    copy->totalWithoutCache = totalWithoutCache;
    return copy;
}

void CacheManager::restore(const Snapshot& saved) {
    std::lock_guard lock(mutex);
    entries = saved.entries;
    order = saved.order;
    droppedUids = saved.droppedUids;
    stored = saved.stored;
    totalCache = saved.totalCache;
    totalWithoutCache = saved.totalWithoutCache;
    currentRecording.reset();
    recordingDropped = false;
    currentReplay.reset();
    pendingReplayUid = 0;
}

std::int64_t CacheManager::storedBytes() const {
    std::lock_guard lock(mutex);
    return stored;
}

std::size_t CacheManager::entryCount() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

bool CacheManager::contains(std::uint32_t uid) const {
    std::lock_guard lock(mutex);
    return entries.count(uid) != 0;
}
