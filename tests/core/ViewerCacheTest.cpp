// The update cache inside real sessions: markers from the agent, replay at a
// moved position, eviction reports, clearing on resize.
#include "SessionHarness.h"
#include "rfb/CacheMarkers.h"
#include "rfb/Encodings.h"

#include "tools/testagent/WireBuilder.h"

namespace {

using testagent::Bytes;
using testagent::Rectangle;
using testagent::WireBuilder;

Rectangle marker(std::int32_t encoding, std::uint32_t value, int x = 0, int y = 0, int w = 1, int h = 1) {
    return testagent::pseudoRectangle(encoding, x, y, w, h, WireBuilder().u32(value).take());
}

// w x h pixels of one colour in the client's 32-bit format (red lowest).
Rectangle solidRaw(int x, int y, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes pixels;
    pixels.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {r, g, b, 0});
    return testagent::rawRectangle(x, y, w, h, pixels);
}

class ViewerCacheTest : public SessionTest {
protected:
    // A connected session on a 640 x 512 desktop; the agent is past the
    // client's opening messages.
    void open(int cacheSizeMegabytes = 300) {
        LiveSession::Options options;
        options.handshake.width = 640;
        options.handshake.height = 512;
        options.adjust = [cacheSizeMegabytes](ViewerParameters& p) { p.cacheSize = cacheSizeMegabytes; };
        live.emplace(options);
        connection = &*live->connection;
        running = live->running.get();
        ASSERT_TRUE(live->readyAsked());
    }

    // Sends an update with an explicit rectangle count and waits until the
    // client asked for the next one, so the update is fully handled.
    void update(int count, const std::vector<Rectangle>& rectangles) {
        connection->sendUpdateHeader(count);
        for (const auto& r : rectangles) connection->sendRectangle(r);
        connection->readUntil(testagent::clientUpdateRequest);
    }

    std::uint32_t pixel(int x, int y) {
        int w = 0, h = 0;
        const auto shot = running->viewer->snapshot(w, h);
        return shot.at(static_cast<std::size_t>(y) * w + x);
    }

    std::optional<LiveSession> live;
    AgentConnection* connection = nullptr;
    RunningViewer* running = nullptr;
};

}  // namespace

TEST_F(ViewerCacheTest, EntryReplayedAtAMovedPosition) {
    open();
    // The agent counts only the enclosed rectangles.
    update(2, {marker(encodingCacheBegin, 7, 100, 100), solidRaw(100, 100, 4, 2, 0x11, 0x22, 0x33),
               solidRaw(104, 100, 2, 2, 0x44, 0x55, 0x66), marker(encodingCacheEnd, 0, 100, 100)});
    EXPECT_EQ(running->viewer->getCacheManager()->entryCount(), 1u);
    EXPECT_EQ(pixel(300, 50), untouched);

    // Replayed at (300, 50): 200 pixels to the right, 50 higher; the count is
    // the two replayed rectangles.
    update(2, {marker(encodingCacheReplay, 7, 300, 50, 6, 2)});
    EXPECT_EQ(pixel(300, 50), 0x112233u);
    EXPECT_EQ(pixel(303, 51), 0x112233u);
    EXPECT_EQ(pixel(304, 50), 0x445566u);
    EXPECT_EQ(pixel(306, 50), untouched);

    // An open-ended update (LastRect) is not adjusted by the markers either.
    update(0xFFFF, {marker(encodingCacheReplay, 7, 10, 10, 6, 2), testagent::pseudoRectangle(encoding::lastRect)});
    EXPECT_EQ(pixel(10, 10), 0x112233u);
    EXPECT_EQ(pixel(15, 11), 0x445566u);
}

TEST_F(ViewerCacheTest, ReplayMovedOffTheScreenEndsTheConnection) {
    open();
    // Replayed at (0, 0), the entry moves by (-600, -500): its second
    // rectangle, recorded left of the first, lands at x = -10, which the
    // bounds check refuses instead of wrapping.
    update(2, {marker(encodingCacheBegin, 4, 600, 500), solidRaw(600, 500, 2, 2, 1, 2, 3),
               solidRaw(590, 500, 2, 2, 4, 5, 6), marker(encodingCacheEnd, 0, 600, 500)});
    connection->sendUpdateHeader(2);
    connection->sendRectangle(marker(encodingCacheReplay, 4, 0, 0, 2, 2));
    connection->readUntilClosed();
    EXPECT_TRUE(running->viewer->waitClosed(patience));
}

TEST_F(ViewerCacheTest, UnknownUidEndsTheConnection) {
    open();
    connection->sendUpdateHeader(1);
    connection->sendRectangle(marker(encodingCacheReplay, 99, 0, 0, 1, 1));
    connection->readUntilClosed();
    EXPECT_TRUE(running->viewer->waitClosed(patience));
    EXPECT_TRUE(logs.contains("CacheManager: CacheManager::read cache not found (uid = 99)"));
}

TEST_F(ViewerCacheTest, TenthEntryOverTheLimitEvictsTheThreeOldest) {
    open(10);
    // Ten entries of about 1.2 MB: 600 x 500 pixels of 4 bytes.
    auto entry = [](std::uint32_t uid) {
        return std::vector<Rectangle>{marker(encodingCacheBegin, uid),
                                      solidRaw(0, 0, 600, 500, static_cast<std::uint8_t>(uid), 0, 0),
                                      marker(encodingCacheEnd, 0)};
    };
    for (std::uint32_t uid = 1; uid <= 9; ++uid) update(1, entry(uid));
    EXPECT_EQ(running->viewer->getCacheManager()->entryCount(), 9u);
    // The tenth passes the limit: the report ends that very update.
    connection->sendUpdateHeader(1);
    for (const auto& r : entry(10)) connection->sendRectangle(r);
    const auto report = connection->readUntil(testagent::clientPrivate);
    EXPECT_EQ(report.code, 7);
    EXPECT_EQ(report.payload, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(running->viewer->getCacheManager()->entryCount(), 7u);
}

TEST_F(ViewerCacheTest, DesktopResizeClearsTheStoreAndTellsTheAgent) {
    open();
    update(1, {marker(encodingCacheBegin, 5), solidRaw(0, 0, 8, 8, 9, 9, 9), marker(encodingCacheEnd, 0)});
    ASSERT_EQ(running->viewer->getCacheManager()->entryCount(), 1u);
    connection->sendUpdate({testagent::pseudoRectangle(encoding::newFbSize, 0, 0, 800, 600)});
    const auto report = connection->readUntil(testagent::clientPrivate);
    EXPECT_EQ(report.code, 7);
    EXPECT_TRUE(report.payload.empty());
    EXPECT_EQ(running->viewer->getCacheManager()->entryCount(), 0u);
}
