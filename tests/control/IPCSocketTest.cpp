/*
 * Runs IPCSocket over real loopback TCP connections and checks connecting, message framing, exact
 * reads and the ending of blocked calls. Where a live peer is needed, the fixture's acceptor
 * supplies it, usually as a plain Asio socket, so the bytes on the wire are checked without
 * IPCSocket on both ends. Failures are judged by return value and by log text, which needs the
 * test log set up before each test. Calls expected to block run on a second thread while the test
 * thread ends them.
 */
#include "control/IPCMsg.h"
#include "control/IPCSocket.h"
#include "support/TestLog.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A loopback listener on an ephemeral port, the controlling side of a test.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { initTestLogging(); }

    // The acceptor binds to port 0, which lets the system choose, so the real number has to be
    // read back from the bound socket.
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }

    // Connects client and accepts the peer as a plain Asio socket.
    tcp::socket connectPair(IPCSocket& client) {
        // Accepting runs on a second thread while this one connects. The get() makes sure peer is
        // connected before it is returned, and rethrows anything accept threw.
        tcp::socket peer(io);
        auto accepted = std::async(std::launch::async, [&] { acceptor.accept(peer); });
        EXPECT_EQ(client.connect("127.0.0.1", port()), 0);
        accepted.get();
        return peer;
    }

    // Must stay declared before acceptor: members are built in this order and destroyed in
    // reverse, and the acceptor uses io for its whole life. Peer sockets use it too.
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
};

// A port on which nothing listens (it was just released).
std::string closedPort() {
    // The return value is built before probe is destroyed; leaving the function then closes the
    // listener and frees the port.
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(probe.local_endpoint().port());
}

// Waits for a future that must settle; a hang fails the test instead of the run.
template <typename T>
T settle(std::future<T>& f) {
    // The destructor of a std::async future waits for its task, so a mere test failure would hang
    // in the caller. Aborting ends the whole process instead.
    if (f.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not end";
        std::abort();
    }
    return f.get();
}

}  // namespace

TEST_F(SocketTest, CarriesMessagesBothWays) {
    IPCSocket client;
    tcp::socket peer = connectPair(client);
    EXPECT_TRUE(client.isOpen());

    // Code 53 is 0x35 and goes out low byte first as 35 00, followed by one payload byte, 1 for
    // true. No length field is sent.
    ASSERT_TRUE(client.send(IPCFgWinInvalidMsg(true)));
    Bytes got(3);
    boost::asio::read(peer, boost::asio::buffer(got));
    EXPECT_EQ(got, (Bytes{0x35, 0x00, 0x01}));

    const Bytes request = IPCRawMsg(IPCCode::changeColor, {16}).serialize();
    boost::asio::write(peer, boost::asio::buffer(request));
    const auto result = readRequest(client);
    ASSERT_EQ(result.status, IPCReadStatus::ok);
    EXPECT_EQ(result.frame.code, IPCCode::changeColor);
    EXPECT_EQ(result.frame.payload, Bytes{16});
}

TEST_F(SocketTest, RefusedConnectReturnsTheRefusalValueAndLogsIt) {
    IPCSocket client;
    EXPECT_EQ(client.connect("127.0.0.1", closedPort()), IPCSocket::refusedError);
    EXPECT_FALSE(client.isOpen());
    // The text and the number 111 are those Linux gives for a refused connection.
    EXPECT_NE(readTestLog().find("[  error] - IPCSocket: IPCSocket::connect connect fail, err = Connection refused "
                                 "errCode = 111"),
              std::string::npos);
}

TEST_F(SocketTest, UnresolvableEndpointFailsWithAnotherValue) {
    IPCSocket client;
    // The host is a valid address and only the service name is unknown, so there is no port to try
    // and the error cannot be a refusal.
    const int error = client.connect("127.0.0.1", "no-such-service-name");
    EXPECT_NE(error, 0);
    EXPECT_NE(error, IPCSocket::refusedError) << "must not trigger the retry rule";
    EXPECT_NE(readTestLog().find("IPCSocket::connect connect fail"), std::string::npos);
}

TEST_F(SocketTest, UnconnectedSocketFailsReadsAndWrites) {
    IPCSocket client;
    Bytes buffer;
    // A count of zero or less returns 0 even without a connection; only a positive count reaches
    // the failing read and gives -1.
    EXPECT_EQ(client.readExact(buffer, 0), 0) << "nothing to read needs no socket";
    EXPECT_EQ(client.readExact(buffer, -3), 0);
    EXPECT_EQ(client.readExact(buffer, 2), -1);
    EXPECT_FALSE(client.send(IPCRecordStopMsg()));
    EXPECT_FALSE(client.shutdown());
    const std::string log = readTestLog();
    EXPECT_NE(log.find("IPCSocket: read fail (err = "), std::string::npos);
    EXPECT_NE(log.find("IPCSocket: write fail (err = "), std::string::npos);
}

TEST_F(SocketTest, StreamEndingMidMessageIsAReadFailure) {
    IPCSocket client;
    tcp::socket peer = connectPair(client);
    // The code 5 arrives whole, so readRequest fills frame.code and then fails on the one payload
    // byte that this code requires.
    const Bytes halfRequest = {0x05, 0x00};  // colour change without its byte
    boost::asio::write(peer, boost::asio::buffer(halfRequest));
    peer.close();

    const auto result = readRequest(client);
    EXPECT_EQ(result.status, IPCReadStatus::readFailed);
    EXPECT_EQ(result.frame.code, IPCCode::changeColor);
    // The 2 is Asio's own end-of-file value, not the errno with the same number.
    EXPECT_NE(readTestLog().find("IPCSocket: read fail (err = 2) End of file"), std::string::npos);
}

TEST_F(SocketTest, ReadFillsTheWholeBufferAcrossSeveralSegments) {
    IPCSocket client;
    tcp::socket peer = connectPair(client);
    auto writer = std::async(std::launch::async, [&] {
        // Single bytes sent 2 ms apart tend to arrive separately, so a read that returned after
        // the first arrival would give 1 instead of 6.
        for (std::uint8_t b : {1, 2, 3, 4, 5, 6}) {
            boost::asio::write(peer, boost::asio::buffer(&b, 1));
            std::this_thread::sleep_for(2ms);
        }
    });
    Bytes buffer(6);
    EXPECT_EQ(client.read(buffer), 6);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6}));
    writer.get();
}

TEST_F(SocketTest, ShutdownFromAnotherThreadEndsABlockedRead) {
    for (const bool closeInstead : {false, true}) {
        IPCSocket client;
        tcp::socket peer = connectPair(client);
        auto reader = std::async(std::launch::async, [&] {
            Bytes buffer;
            return client.readExact(buffer, 2);
        });
        // Shows that the reader is still waiting, so the -1 below comes from the shutdown or close
        // and not from an earlier failure.
        EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "nothing was sent yet";
        if (closeInstead)
            client.close();
        else
            EXPECT_TRUE(client.shutdown());
        EXPECT_EQ(settle(reader), -1);
    }
}

TEST_F(SocketTest, CloseEndsAWriteBlockedOnAPeerThatDoesNotRead) {
    IPCSocket client;
    tcp::socket peer = connectPair(client);
    // 32 << 20 is 33,554,432 bytes. The peer stays open but never reads, so the send cannot finish
    // by itself.
    const IPCRawMsg huge(IPCCode::refresh, Bytes(32 << 20, 0xAA));  // far beyond the socket buffers
    auto writer = std::async(std::launch::async, [&] { return client.send(huge); });
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    client.close();
    EXPECT_FALSE(settle(writer));
}

TEST_F(SocketTest, WritingToAVanishedPeerFailsWithoutKillingTheProcess) {
    IPCSocket client;
    tcp::socket peer = connectPair(client);
    peer.close();
    // The first writes may still be buffered; once the peer's reset arrives
    // a write fails (and must not raise SIGPIPE).
    bool failed = false;
    // Up to 200 sends, 1 ms apart, leave at least 200 ms for the reset to arrive; the first failed
    // send ends the loop.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !client.send(IPCRecordPlayMsg());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(failed);
}

TEST_F(SocketTest, ConcurrentSendsNeverInterleave) {
    // Messages large enough that the kernel takes them in several pieces.
    constexpr int threads = 4;
    constexpr int perThread = 20;
    constexpr std::size_t payloadSize = 200 * 1024;
    IPCSocket client;
    tcp::socket peer = connectPair(client);

    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&client, t] {
            // Code and fill byte both name the sender: thread 2 sends code 102 with a payload made
            // up of the value 2.
            const IPCRawMsg msg(static_cast<std::uint16_t>(100 + t), Bytes(payloadSize, static_cast<std::uint8_t>(t)));
            for (int i = 0; i < perThread; ++i) EXPECT_TRUE(client.send(msg));
        });
    }
    std::vector<int> seen(threads, 0);
    // A failed ASSERT returns only from this lambda, so the close and the joins below still run.
    // Destroying a vector of unjoined threads would terminate the process.
    const auto readAll = [&] {
        Bytes header(2), payload(payloadSize);
        for (int m = 0; m < threads * perThread; ++m) {
            boost::asio::read(peer, boost::asio::buffer(header));
            boost::asio::read(peer, boost::asio::buffer(payload));
            // The bytes 66 00 give 102 - 100 = 2. A header read from inside thread 1's payload
            // would be 01 01, so 257 - 100 = 157, which is out of range.
            const int t = (header[0] | header[1] << 8) - 100;
            ASSERT_TRUE(t >= 0 && t < threads) << "message " << m << " starts inside another one";
            ASSERT_EQ(std::count(payload.begin(), payload.end(), static_cast<std::uint8_t>(t)),
                      static_cast<std::ptrdiff_t>(payloadSize))
                << "message " << m << " mixes bytes of several senders";
            ++seen[static_cast<std::size_t>(t)];
        }
    };
    readAll();
    client.close();  // frees senders still blocked after a failed check
    for (auto& s : senders) s.join();
    EXPECT_EQ(seen, std::vector<int>(threads, perThread));
}

TEST_F(SocketTest, AClosedSocketStaysClosed) {
    // A retry loop still running when the viewer stops must not reconnect.
    IPCSocket client;
    // Closing before any connect must already be final. The port used below does listen, so the
    // refusal to connect comes from the socket's own state.
    client.close();
    EXPECT_NE(client.connect("127.0.0.1", port()), 0);
    EXPECT_FALSE(client.isOpen());
}

TEST_F(SocketTest, AcceptTakesTheNextConnection) {
    IPCSocket server;
    IPCSocket client;
    auto accepted = std::async(std::launch::async, [&] { return server.accept(acceptor); });
    ASSERT_EQ(client.connect("localhost", port()), 0);
    // The client's connect can succeed while the connection is still queued in the kernel, so the
    // accept needs its own wait before server is read from.
    ASSERT_EQ(settle(accepted), 0);
    ASSERT_TRUE(client.send(IPCReadyForUpdateMsg()));
    const auto result = readViewerMessage(server);
    EXPECT_EQ(result.status, IPCReadStatus::ok);
    EXPECT_EQ(result.frame.code, IPCCode::readyForUpdate);
}
