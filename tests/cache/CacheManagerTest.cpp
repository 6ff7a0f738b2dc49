#include "cache/CacheManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

struct RecordingListener : CacheManagerListener {
    int replayEnds = 0;
    int overLimits = 0;
    void onCacheReplayEnd() override { ++replayEnds; }
    void onCacheOverLimit() override { ++overLimits; }
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager.setListener(listener); }

    void store(std::uint32_t uid, const std::vector<std::vector<std::uint8_t>>& packets) {
        manager.openEntry(uid);
        for (const auto& p : packets) manager.capture(p.data(), p.size());
        manager.commitEntry();
    }

    LogCapture logs;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    CacheManager manager;
};

}  // namespace

TEST_F(CacheManagerTest, ReplayReturnsThePacketsAsCaptured) {
    const auto a = bytes(12), b = bytes(0), c = bytes(300, 7);
    store(5, {a, b, c});
    EXPECT_EQ(manager.storedBytes(), 3 * 4 + 12 + 300);

    manager.setReplayUid(5);
    std::vector<std::uint8_t> out(1000);
    ASSERT_EQ(manager.readPacket(out.data(), out.size()), 12);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
    EXPECT_EQ(manager.readPacket(out.data(), out.size()), 0);
    EXPECT_EQ(listener->replayEnds, 0);
    // A destination shorter than the packet gets what fits; the rest comes
    // with the next read, so capture and replay stay in step.
    ASSERT_EQ(manager.readPacket(out.data(), 100), 100);
    ASSERT_EQ(manager.readPacket(out.data() + 100, 1000), 200);
    EXPECT_TRUE(std::equal(c.begin(), c.end(), out.begin()));
    EXPECT_EQ(listener->replayEnds, 1);
    EXPECT_EQ(manager.replayUid(), 0u);

    // The entry stays stored and can be replayed again from its start.
    manager.setReplayUid(5);
    EXPECT_EQ(manager.readPacket(out.data(), out.size()), 12);
}

TEST_F(CacheManagerTest, UnknownUidFailsTheRead) {
    manager.setReplayUid(42);
    std::uint8_t out[16];
    EXPECT_EQ(manager.readPacket(out, sizeof out), -1);
    EXPECT_TRUE(logs.contains("CacheManager: CacheManager::read cache not found (uid = 42)"));
    EXPECT_TRUE(logs.contains("CacheManager: fail to read cache packet size"));
}

TEST_F(CacheManagerTest, TenthEntryOverTheLimitEvictsTheThreeOldest) {
    manager.setLimit(10);
    // 1.2 MB per entry, length prefix included.
    const auto packet = bytes(static_cast<std::size_t>(1.2 * CacheManager::megabyte) - 4);
    for (std::uint32_t uid = 1; uid <= 9; ++uid) store(uid, {packet});
    EXPECT_EQ(listener->overLimits, 0);
    store(10, {packet});
    EXPECT_EQ(listener->overLimits, 1);
    EXPECT_EQ(manager.evictEntries(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(manager.entryCount(), 7u);
    EXPECT_LT(manager.storedBytes(), 9 * CacheManager::megabyte);
}

TEST_F(CacheManagerTest, ReplayedEntriesAreEvictedLast) {
    manager.setLimit(5);  // target stays 5 MB: 5 / 10 is 0 whole megabytes
    const auto packet = bytes(CacheManager::megabyte - 4);
    for (std::uint32_t uid = 1; uid <= 6; ++uid) store(uid, {packet});
    manager.setReplayUid(1);
    std::vector<std::uint8_t> out(packet.size());
    ASSERT_EQ(manager.readPacket(out.data(), out.size()), static_cast<int>(packet.size()));
    // 6 MB stored, target 5 MB: entry 2 is now the least recently used.
    EXPECT_EQ(manager.evictEntries(), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_TRUE(manager.contains(1));
}

TEST_F(CacheManagerTest, ReusedUidReplacesTheStoredEntry) {
    store(9, {bytes(100)});
    store(9, {bytes(10, 50)});
    EXPECT_EQ(manager.entryCount(), 1u);
    EXPECT_EQ(manager.storedBytes(), 14);
    manager.setReplayUid(9);
    std::uint8_t out[100];
    ASSERT_EQ(manager.readPacket(out, sizeof out), 10);
    EXPECT_EQ(out[0], 50);
    // Evicting everything leaves a consistent, empty store.
    manager.setLimit(0);
    EXPECT_EQ(manager.evictEntries(), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(manager.storedBytes(), 0);
}

TEST_F(CacheManagerTest, EntryLargerThanTheLimitIsDroppedAndReported) {
    manager.setLimit(1);
    manager.openEntry(77);
    const auto half = bytes(CacheManager::megabyte / 2);
    for (int i = 0; i < 3; ++i) manager.capture(half.data(), half.size());
    EXPECT_TRUE(manager.entryOpen());  // the end marker still carries its u32
    manager.commitEntry();
    EXPECT_FALSE(manager.contains(77));
    EXPECT_EQ(manager.storedBytes(), 0);
    EXPECT_EQ(listener->overLimits, 1);
    EXPECT_EQ(manager.evictEntries(), (std::vector<std::uint32_t>{77}));
    EXPECT_TRUE(manager.evictEntries().empty());
}

TEST_F(CacheManagerTest, ClearDropsEverything) {
    store(1, {bytes(10)});
    store(2, {bytes(10)});
    manager.clearEntries();
    EXPECT_EQ(manager.entryCount(), 0u);
    EXPECT_EQ(manager.storedBytes(), 0);
    EXPECT_TRUE(manager.evictEntries().empty());
    manager.setReplayUid(1);
    std::uint8_t out[10];
    EXPECT_EQ(manager.readPacket(out, sizeof out), -1);
}

TEST(CacheManagerSummary, WrittenAtDestructionWhenEntriesWereReplayed) {
    LogCapture logs;
    {
        CacheManager manager;
        const auto packet = bytes(4096);
        manager.openEntry(1);
        manager.capture(packet.data(), packet.size());
        manager.commitEntry();
        std::vector<std::uint8_t> out(packet.size());
        for (int i = 0; i < 3; ++i) {
            manager.setReplayUid(1);
            ASSERT_EQ(manager.readPacket(out.data(), out.size()), 4096);
        }
    }
    // Recorded once (4 KB), worth four times that without the cache.
    EXPECT_TRUE(logs.contains("cache summary (totalCache = 4 KB) (totalWithoutCache = 16 KB) (saved = 12 KB raw "
                              "bytes --> 75)"));
}
