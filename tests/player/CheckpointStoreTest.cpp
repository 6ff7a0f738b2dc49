// The snapshots a player seeks with: which are wanted, which is put back for
// a moment, how the memory budget thins them, and how a seek waits for the
// filler to come near its moment.
#include "Player/CheckpointStore.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A snapshot whose framebuffer copy takes `pixelBytes`.
std::unique_ptr<PlaybackSnapshot> snapshotOf(std::size_t pixelBytes) {
    auto snapshot = std::make_unique<PlaybackSnapshot>();
    snapshot->client = std::make_unique<ClientSnapshot>();
    const std::vector<std::uint8_t> pixels(pixelBytes, 0x5a);
    EXPECT_TRUE(snapshot->client->pixels.assign(pixels.data(), pixels.size()));
    return snapshot;
}

std::vector<std::int64_t> keptMoments(const CheckpointStore& store, std::int64_t upTo) {
    std::vector<std::int64_t> moments;
    for (std::int64_t ms = upTo; ms >= 0;) {
        const auto c = store.before(ms);
        if (!c || (!moments.empty() && c->ms == moments.back())) break;
        moments.push_back(c->ms);
        ms = c->ms - 1;
    }
    return {moments.rbegin(), moments.rend()};
}

TEST(CheckpointStoreTest, WantsSnapshotsSpacedApartAndFindsTheOneBeforeAMoment) {
    CheckpointStore store(1000ms, std::size_t{1} << 30);
    EXPECT_TRUE(store.wants(0, 10));
    EXPECT_EQ(store.before(500), nullptr);
    store.add(0, 10, snapshotOf(64));
    EXPECT_FALSE(store.wants(999, 20)) << "too near the last";
    EXPECT_FALSE(store.wants(1500, 10)) << "not after the last in the file";
    EXPECT_TRUE(store.wants(1000, 20));
    store.add(1000, 20, snapshotOf(64));
    store.add(2500, 30, snapshotOf(64));
    EXPECT_EQ(store.nextWantedMs(), 3500);

    const struct {
        std::int64_t moment;
        std::int64_t expected;
    } cases[] = {{-5, 0}, {0, 0}, {999, 0}, {1000, 1000}, {2499, 1000}, {2500, 2500}, {90000, 2500}};
    for (const auto& c : cases) EXPECT_EQ(store.before(c.moment)->ms, c.expected) << "before " << c.moment;
}

TEST(CheckpointStoreTest, OverTheBudgetEverySecondGoesAndTheSpacingDoubles) {
    // Each snapshot holds a little over 1000 bytes: a budget of five.
    const std::size_t each = snapshotOf(1000)->bytes();
    CheckpointStore store(100ms, 5 * each + each / 2);
    for (std::int64_t i = 0; i < 6; ++i) store.add(i * 100, i + 1, snapshotOf(1000));
    // The sixth went over: the first, third and fifth stay, and the newest.
    EXPECT_EQ(keptMoments(store, 10000), (std::vector<std::int64_t>{0, 200, 400, 500}));
    EXPECT_LE(store.stats().bytes, 5 * each + each / 2);
    EXPECT_EQ(store.nextWantedMs(), 700) << "spacing doubled to 200 ms";
    EXPECT_FALSE(store.wants(600, 10));
}

TEST(CheckpointStoreTest, ASeekWaitsUntilNoNearerSnapshotCanCome) {
    CheckpointStore store(1000ms, std::size_t{1} << 30);
    EXPECT_TRUE(store.mayComeNearer(5000)) << "nothing yet";
    store.add(0, 1, snapshotOf(64));
    EXPECT_TRUE(store.mayComeNearer(5000));
    EXPECT_FALSE(store.mayComeNearer(900)) << "the next one would lie after the moment";

    // Another thread adds snapshots up to the moment: the wait ends there,
    // long before its timeout.
    auto filler = std::async(std::launch::async, [&] {
        for (std::int64_t ms = 1000; ms <= 5000; ms += 1000) {
            std::this_thread::sleep_for(5ms);
            store.add(ms, ms, snapshotOf(64));
        }
    });
    EXPECT_FALSE(store.awaitNearest(4500, 60s));
    EXPECT_EQ(store.before(4500)->ms, 4000);
    filler.get();

    // A filler that gives up (the recording ends, or is damaged) ends every wait.
    auto finisher = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(5ms);
        store.finish();
    });
    EXPECT_FALSE(store.awaitNearest(std::numeric_limits<std::int64_t>::max(), 60s));
    finisher.get();
    EXPECT_TRUE(store.finished());
}

}  // namespace
