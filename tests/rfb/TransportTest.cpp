// receiveBytes and friends over a real socket: the receive buffer and its
// direct path, the capture pieces, the replay from a cache source, the
// drawing lock released around socket waits, the playback notification and closed connections.

#include "RfbTestSupport.h"

#include <chrono>
#include <csignal>
#include <numeric>
#include <sys/socket.h>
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

    // Streams larger than the socket holds are sent from a thread while the
    // test reads them.
    void sendInBackground(Bytes bytes) {
        sender = std::jthread([this, bytes = std::move(bytes)] {
            try {
                session.agentSide().send(bytes);
            } catch (const testagent::AgentError&) {
                // The test ended early and closed its side.
            }
        });
    }

    ~RfbTransport() override {
        if (!sender.joinable()) return;
        ::shutdown(session->socket, SHUT_RDWR);
        sender.join();
    }

    Bytes receive(std::size_t n) {
        Bytes out(n);
        EXPECT_TRUE(receiveBytes(session.get(), out.data(), n));
        return out;
    }

    ConnectedClient session;
    Pieces captured;
    Packets cache;
    std::jthread sender;
};

}  // namespace

TEST_F(RfbTransport, BufferedReadsAndTheDirectPathAboveTheBufferSize) {
    constexpr std::size_t size = receiveBufferSize;
    session.extension.capturing = true;
    const Bytes stream = pattern(size + size + 1 + 5);
    sendInBackground(stream);

    // A request of the buffer's size with nothing buffered goes through the
    // buffer and fills it exactly.
    EXPECT_EQ(receive(size), Bytes(stream.begin(), stream.begin() + size));
    EXPECT_EQ(session->buffered, 0u);
    // One byte more goes straight into the destination: nothing is buffered
    // and the 5 bytes behind it are still in the socket.
    EXPECT_EQ(receive(size + 1), Bytes(stream.begin() + size, stream.begin() + 2 * size + 1));
    EXPECT_EQ(session->buffered, 0u);
    // A small read pulls in whatever is there.
    EXPECT_EQ(receive(1), Bytes{stream[2 * size + 1]});
    EXPECT_EQ(session->buffered, 4u);
    ASSERT_EQ(captured.pieces.size(), 3u);
    EXPECT_EQ(captured.pieces[0].size(), size);
    EXPECT_EQ(captured.pieces[1].size(), size + 1);
    EXPECT_EQ(captured.pieces[1], Bytes(stream.begin() + size, stream.begin() + 2 * size + 1));
}

TEST_F(RfbTransport, ARequestPartlyBufferedReachesTheSinkAsTwoPiecesBufferedPartFirst) {
    constexpr std::size_t size = receiveBufferSize;
    const Bytes stream = pattern(size + 1808, 3);
    session.agentSide().send(Bytes(stream.begin(), stream.begin() + 30));
    EXPECT_EQ(receive(10), Bytes(stream.begin(), stream.begin() + 10));
    ASSERT_EQ(session->buffered, 20u);
    session.extension.capturing = true;
    sendInBackground(Bytes(stream.begin() + 30, stream.end()));

    // 20 buffered + a buffer's worth through the buffer.
    EXPECT_EQ(receive(size + 20), Bytes(stream.begin() + 10, stream.begin() + size + 30));
    ASSERT_EQ(captured.pieces.size(), 2u);
    EXPECT_EQ(captured.pieces[0], Bytes(stream.begin() + 10, stream.begin() + 30));
    EXPECT_EQ(captured.pieces[1], Bytes(stream.begin() + 30, stream.begin() + size + 30));

    // The same above the buffer size: the rest goes directly.
    sender.join();
    sendInBackground(pattern(2 * size + 1000));
    receive(1);
    captured.pieces.clear();
    const std::size_t buffered = session->buffered;
    ASSERT_GT(buffered, 0u);
    receive(buffered + size + 1);
    ASSERT_EQ(captured.pieces.size(), 2u);
    EXPECT_EQ(captured.pieces[0].size(), buffered);
    EXPECT_EQ(captured.pieces[1].size(), size + 1);
}

TEST_F(RfbTransport, RowsComeFromTheBufferFilledToHoldThemAndLargeRunsStraightFromTheSocket) {
    constexpr std::size_t size = receiveBufferSize;
    const std::size_t rowBytes = 1000, rows = size / rowBytes, pitch = 1200;
    const Bytes stream = pattern(3 * size, 7);
    sendInBackground(stream);
    session.extension.capturing = true;

    // Reads that leave the buffer's unread part near its end make the rows
    // move it to the front first.
    const std::size_t before = size - 100;
    EXPECT_EQ(receive(before), Bytes(stream.begin(), stream.begin() + before));
    Bytes picture(pitch * rows, 0xEE);
    ASSERT_TRUE(receiveRows(session.get(), picture.data(), pitch, rowBytes, static_cast<int>(rows)));
    for (std::size_t row = 0; row < rows; ++row) {
        const auto from = stream.begin() + static_cast<std::ptrdiff_t>(before + row * rowBytes);
        ASSERT_TRUE(std::equal(from, from + rowBytes, picture.begin() + row * pitch)) << "row " << row;
        ASSERT_EQ(picture[row * pitch + rowBytes], 0xEE) << "row " << row;
    }
    ASSERT_EQ(captured.pieces.size(), 2u);
    EXPECT_EQ(captured.pieces[1].size(), rows * rowBytes);

    // The direct receive takes what is buffered, then the socket's bytes,
    // and leaves what follows in the socket.
    const std::size_t done = before + rows * rowBytes;
    const std::size_t buffered = session->buffered;
    captured.pieces.clear();
    Bytes run(size + 10);
    ASSERT_TRUE(receiveBytesDirect(session.get(), run.data(), run.size()));
    EXPECT_EQ(run, Bytes(stream.begin() + done, stream.begin() + done + run.size()));
    EXPECT_EQ(session->buffered, 0u);
    ASSERT_EQ(captured.pieces.size(), buffered > 0 ? 2u : 1u);
    EXPECT_EQ(captured.pieces.back().size(), run.size() - buffered);
    EXPECT_EQ(receive(3 * size - done - run.size()), Bytes(stream.begin() + done + run.size(), stream.end()));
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
    const Bytes part = pattern(receiveBufferSize + 4);
    std::jthread agent([&] {
        fresh.agentSide().send(part);
        fresh.agentSide().close();
    });
    Bytes large(receiveBufferSize + 8, 0xEE);
    EXPECT_FALSE(receiveBytes(fresh.get(), large.data(), large.size()));
    agent.join();
    EXPECT_EQ(Bytes(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(part.size())), part);
}

// A session inside an update, whose viewer records its notifications.
class RfbTransportDrawLock : public RfbTransport {
protected:
    RfbTransportDrawLock() {
        viewer.attachTo(session.get());
        session->viewer.onRecordPlay = [](RfbClient* c) { ViewerRecorder::add(c, "onRecordPlay"); };
        session.extension.inUpdate = true;
    }

    ViewerRecorder viewer;
};

TEST_F(RfbTransportDrawLock, BytesAlreadyThereNeedNoWaitAndTheLockStaysWithTheDecoder) {
    session.agentSide().send(pattern(8));
    receive(4);  // from the socket: one playback notification
    receive(4);  // from the buffer: none
    EXPECT_EQ(viewer.events, (std::vector<std::string>{"onRecordPlay"}));
}

TEST_F(RfbTransportDrawLock, IsReleasedOnceForTheWholeWaitAndTakenBackBeforeTheBytesAreHandedOut) {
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
}

TEST_F(RfbTransportDrawLock, FailuresWithoutAWaitLeaveItAlone) {
    // A broken cache source, a closed connection, no destination.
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
