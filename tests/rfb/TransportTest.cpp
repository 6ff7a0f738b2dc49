// receiveBytes and friends over a real socket: the receive buffer and its
// direct path, the capture pieces, the replay from a cache source, the
// drawing lock released around socket waits, the playback notification and closed connections.

#include "RfbTestSupport.h"

#include <chrono>
#include <csignal>
#include <numeric>
#include <thread>

using namespace rfbtest;

namespace {

Bytes pattern(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

// The capture sink's record of pieces.
struct Pieces {
    std::vector<Bytes> pieces;
    static void sink(void* user, const std::uint8_t* bytes, std::size_t n) {
        static_cast<Pieces*>(user)->pieces.emplace_back(bytes, bytes + n);
    }
};

// A cache source that hands out prepared packets, or a fixed result.
struct Packets {
    std::vector<Bytes> packets;
    std::size_t next = 0;
    int forcedResult = 1;  // <= 0: returned instead of a packet
    static int source(void* user, std::uint8_t* destination, std::size_t n) {
        auto* self = static_cast<Packets*>(user);
        if (self->forcedResult <= 0) return self->forcedResult;
        if (self->next >= self->packets.size()) return -1;
        const Bytes& packet = self->packets[self->next++];
        if (packet.size() > n) return static_cast<int>(packet.size());
        std::copy(packet.begin(), packet.end(), destination);
        return static_cast<int>(packet.size());
    }
};

class RfbTransport : public ::testing::Test {
protected:
    RfbTransport() {
        session.extension.captureSink = Pieces::sink;
        session.extension.captureUser = &captured;
        session.extension.cacheSource = Packets::source;
        session.extension.cacheUser = &cache;
    }

    Bytes receive(std::size_t n) {
        Bytes out(n);
        EXPECT_TRUE(receiveBytes(session.get(), out.data(), n));
        return out;
    }

    ConnectedClient session;
    Pieces captured;
    Packets cache;
};

}  // namespace

TEST_F(RfbTransport, BufferedReadsAndTheDirectPathAboveTheBufferSize) {
    session.extension.capturing = true;
    const Bytes stream = pattern(8192 + 8193 + 5);
    session.agentSide().send(stream);

    // 8192 bytes with nothing buffered fill the buffer exactly.
    EXPECT_EQ(receive(8192), Bytes(stream.begin(), stream.begin() + 8192));
    EXPECT_EQ(session->buffered, 0u);
    // 8193 bytes go straight into the destination: nothing is buffered and
    // the 5 bytes behind them are still in the socket.
    EXPECT_EQ(receive(8193), Bytes(stream.begin() + 8192, stream.begin() + 16385));
    EXPECT_EQ(session->buffered, 0u);
    // A small read pulls in whatever is there.
    EXPECT_EQ(receive(1), Bytes{stream[16385]});
    EXPECT_EQ(session->buffered, 4u);
    ASSERT_EQ(captured.pieces.size(), 3u);
    EXPECT_EQ(captured.pieces[0].size(), 8192u);
    EXPECT_EQ(captured.pieces[1].size(), 8193u);
    EXPECT_EQ(captured.pieces[1], Bytes(stream.begin() + 8192, stream.begin() + 16385));
}

TEST_F(RfbTransport, ARequestPartlyBufferedReachesTheSinkAsTwoPiecesBufferedPartFirst) {
    const Bytes stream = pattern(10000, 3);
    session.agentSide().send(Bytes(stream.begin(), stream.begin() + 30));
    EXPECT_EQ(receive(10), Bytes(stream.begin(), stream.begin() + 10));
    ASSERT_EQ(session->buffered, 20u);
    session.extension.capturing = true;
    session.agentSide().send(Bytes(stream.begin() + 30, stream.end()));

    // 20 buffered + 8192 through the buffer, then 20 + 9000 directly.
    EXPECT_EQ(receive(8212), Bytes(stream.begin() + 10, stream.begin() + 8222));
    ASSERT_EQ(captured.pieces.size(), 2u);
    EXPECT_EQ(captured.pieces[0], Bytes(stream.begin() + 10, stream.begin() + 30));
    EXPECT_EQ(captured.pieces[1], Bytes(stream.begin() + 30, stream.begin() + 8222));

    // The same above the buffer size: the rest goes directly.
    session.agentSide().send(pattern(20000));
    receive(1);
    captured.pieces.clear();
    const std::size_t buffered = session->buffered;
    ASSERT_GT(buffered, 0u);
    receive(buffered + 8193);
    ASSERT_EQ(captured.pieces.size(), 2u);
    EXPECT_EQ(captured.pieces[0].size(), buffered);
    EXPECT_EQ(captured.pieces[1].size(), 8193u);
}

TEST_F(RfbTransport, CaptureOnlyWhileCapturingAndNotSuppressed) {
    session.agentSide().send(pattern(30));
    receive(10);
    session.extension.capturing = true;
    session.extension.captureSuppressed = true;
    receive(10);
    session.extension.captureSuppressed = false;
    session.extension.captureSink = nullptr;
    receive(10);
    EXPECT_TRUE(captured.pieces.empty());
}

TEST_F(RfbTransport, ServerClosingMidMessageFailsAndKeepsWhatWasDelivered) {
    // Buffered bytes are delivered before the read waits for the rest.
    const Bytes stream = pattern(8);
    session.agentSide().send(stream);
    session.agentSide().close();
    receive(2);
    Bytes out(12, 0xEE);
    EXPECT_FALSE(receiveBytes(session.get(), out.data(), out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Bytes(stream.begin() + 2, stream.end()));

    // Above the buffer size the bytes arrive straight in the destination.
    ConnectedClient fresh;
    const Bytes part = pattern(9996);
    fresh.agentSide().send(part);
    fresh.agentSide().close();
    Bytes large(10000, 0xEE);
    EXPECT_FALSE(receiveBytes(fresh.get(), large.data(), large.size()));
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 9996), part);
}

TEST_F(RfbTransport, DrawLockIsReleasedOnlyWhileWaitingForTheSocket) {
    ViewerRecorder viewer;
    viewer.attachTo(session.get());
    session->viewer.onRecordPlay = [](RfbClient* c) { ViewerRecorder::add(c, "onRecordPlay"); };
    session.extension.inUpdate = true;

    // Bytes already there: no wait, the lock stays with the decoder.
    session.agentSide().send(pattern(8));
    receive(4);  // from the socket: one playback notification
    receive(4);  // from the buffer: none
    EXPECT_EQ(viewer.events, (std::vector<std::string>{"onRecordPlay"}));

    // Bytes that come later: released once for the whole wait, taken back
    // before the bytes are handed out.
    viewer.events.clear();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session.agentSide().send(pattern(4));
    });
    receive(4);
    late.join();
    EXPECT_EQ(viewer.count("onDrawLock(0)"), 1u);
    EXPECT_EQ(viewer.count("onDrawLock(1)"), 1u);
    EXPECT_EQ(viewer.events.front(), "onRecordPlay");
    EXPECT_EQ(viewer.events[1], "onDrawLock(0)");
    EXPECT_EQ(viewer.events.back(), "onDrawLock(1)");

    // Failures without a wait leave the lock alone: a broken cache source, a
    // closed connection, no destination.
    viewer.events.clear();
    session.extension.replaying = true;
    cache.forcedResult = -1;
    std::uint8_t byte;
    EXPECT_FALSE(receiveBytes(session.get(), &byte, 1));
    session.extension.replaying = false;
    session.agentSide().close();
    EXPECT_FALSE(receiveBytes(session.get(), &byte, 1));
    EXPECT_FALSE(receiveBytes(session.get(), nullptr, 1));
    EXPECT_EQ(viewer.count("onDrawLock(0)"), 0u);
    EXPECT_EQ(viewer.count("onDrawLock(1)"), 0u);
}

TEST_F(RfbTransport, WaitsOutsideAnUpdateOrWhileDrawingDirectlyLeaveTheLockAlone) {
    ViewerRecorder viewer;
    viewer.attachTo(session.get());
    for (const bool directDraw : {false, true}) {
        session.extension.inUpdate = directDraw;
        session.extension.directDraw = directDraw;
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            session.agentSide().send(pattern(1));
        });
        receive(1);
        late.join();
    }
    EXPECT_EQ(viewer.count("onDrawLock(0)"), 0u);
}

TEST_F(RfbTransport, ReplayReassemblesARequestFromPacketsWithoutCapturingIt) {
    LogCapture log;
    ViewerRecorder viewer;
    viewer.attachTo(session.get());
    session.extension.replaying = true;
    session.extension.capturing = true;
    cache.packets = {pattern(5), pattern(7, 5)};
    EXPECT_EQ(receive(12), pattern(12));
    EXPECT_TRUE(captured.pieces.empty());
    EXPECT_EQ(log.viewerLines(), std::vector<std::string>{
                                     "HelmixCacheReadAtLeast cache read on multi block (wanted = 12) (n = 5) (total read = 5)"});
}

TEST_F(RfbTransport, BrokenCacheSourceFailsTheRead) {
    LogCapture log;
    ViewerRecorder viewer;
    viewer.attachTo(session.get());
    session.extension.replaying = true;
    struct Case {
        int forced;
        std::vector<Bytes> packets;
        const char* line;
    };
    const Case cases[] = {
        {-1, {}, "HelmixCacheReadAtLeast cache error (wanted = 4) (n = -1) (total read = 0)"},
        // A source that delivers nothing would be asked forever.
        {0, {}, "HelmixCacheReadAtLeast cache error (wanted = 4) (n = 0) (total read = 0)"},
        // More than asked for is refused, not copied.
        {1, {pattern(2), pattern(6)}, "HelmixCacheReadAtLeast cache error (wanted = 4) (n = 6) (total read = 2)"},
    };
    for (const Case& c : cases) {
        cache.forcedResult = c.forced;
        cache.packets = c.packets;
        cache.next = 0;
        std::uint8_t out[4];
        EXPECT_FALSE(receiveBytes(session.get(), out, sizeof out));
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(RfbTransport, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    session.agentSide().close();
    const Bytes block(65536, 1);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !sendBytes(session.get(), block.data(), block.size());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(sendBytes(session.get(), block.data(), 0));
}

TEST_F(RfbTransport, WaitForDataReportsReadiness) {
    EXPECT_EQ(waitForData(session.get(), 1000), 0);
    session.agentSide().send(pattern(1));
    EXPECT_GT(waitForData(session.get(), 5000000), 0);
}

TEST(RfbResolve, AddressesAndNames) {
    std::uint32_t address = 0;
    ASSERT_TRUE(resolveHost("", address));
    EXPECT_EQ(ntohl(address), 0x7F000001u);
    ASSERT_TRUE(resolveHost("10.1.2.3", address));
    EXPECT_EQ(ntohl(address), 0x0A010203u);
    ASSERT_TRUE(resolveHost("localhost", address));
    EXPECT_EQ(ntohl(address) >> 24, 127u);
    EXPECT_FALSE(resolveHost("name.invalid", address));
}
