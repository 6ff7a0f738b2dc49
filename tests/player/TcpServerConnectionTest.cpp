/*
 * Runs the server side of a TCP connection against real loopback sockets. listen() reports through
 * two callbacks, first the address once it is listening, then the outcome of waiting for one peer,
 * and the tests turn both into futures so that each step waits for the one before. Transfers need
 * the accepted peer; without one they return 0 and an error. Closing or destroying the connection
 * from outside must end whatever is still waiting.
 */
#include "Player/net/TcpServerConnection.h"
#include "PortFinder.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Listens and records what the two callbacks reported.
struct Listening {
    // The callbacks keep this pointer, so the object has to stay in place until they have run.
    explicit Listening(TcpServerConnection& connection, std::uint16_t port) {
        connection.listen(
            port, [this](orvel::NetworkAddress a) { address.set_value(a); },
            [this](bool ok, std::shared_ptr<orvel::Error> e) { accepted.set_value({ok, e}); });
    }
    // A promise takes one value and hands out one future: a callback that ran twice would throw,
    // and a test can call get_future() once for each.
    std::promise<orvel::NetworkAddress> address;
    std::promise<std::pair<bool, std::shared_ptr<orvel::Error>>> accepted;
};

// Reports failure through ec instead of throwing, so that a test can expect a refusal. The
// returned socket still depends on io, which must outlive it.
tcp::socket connectTo(boost::asio::io_context& io, std::uint16_t port, boost::system::error_code& ec) {
    tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return s;
}

TEST(TcpServerConnectionTest, AcceptsOnePeerAndTransfersBytes) {
    const std::uint16_t port = freeLoopbackPort();
    TcpServerConnection server;
    Listening l(server, port);
    // Blocks until the server is listening; a peer connecting earlier could be refused.
    const orvel::NetworkAddress address = l.address.get_future().get();
    EXPECT_EQ(address.host, "127.0.0.1");
    EXPECT_EQ(address.port, port);
    EXPECT_EQ(address.label, "");

    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::socket peer = connectTo(io, port, ec);
    ASSERT_FALSE(ec);
    const auto [ok, error] = l.accepted.get_future().get();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(error);

    boost::asio::write(peer, boost::asio::buffer(std::string("hello")));
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<orvel::Error> readError;
    // The vector starts empty and comes back with exactly the 5 bytes asked for.
    ASSERT_EQ(server.read(bytes, 5, readError), 5);
    EXPECT_FALSE(readError);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");

    std::shared_ptr<orvel::Error> writeError;
    EXPECT_EQ(server.write({'o', 'k'}, writeError), 2);
    char reply[2];
    boost::asio::read(peer, boost::asio::buffer(reply));
    EXPECT_EQ(std::string(reply, 2), "ok");

    // Nobody else gets in once the first peer was accepted.
    tcp::socket second = connectTo(io, port, ec);
    // Refusal shows that the listening socket itself is gone. Were it still open, the system could
    // complete the connection from its backlog without an accept.
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// Two bytes arrive and three are wanted, so the read meets the end of the stream and returns 0,
// not the 2 bytes it got.
TEST(TcpServerConnectionTest, ReadsFailWithAnErrorOnceThePeerClosed) {
    const std::uint16_t port = freeLoopbackPort();
    TcpServerConnection server;
    Listening l(server, port);
    l.address.get_future().get();
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::socket peer = connectTo(io, port, ec);
    ASSERT_TRUE(l.accepted.get_future().get().first);
    boost::asio::write(peer, boost::asio::buffer(std::string("ab")));
    peer.close();

    std::vector<std::uint8_t> bytes;
    std::shared_ptr<orvel::Error> error;
    // Asking for more than was sent: the end of the stream is an error.
    EXPECT_EQ(server.read(bytes, 3, error), 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, boost::asio::error::eof);
    EXPECT_FALSE(error->message.empty());
}

// Code 0 marks an error that does not come from the system; the message alone tells what happened.
TEST(TcpServerConnectionTest, TransfersWithoutAPeerReportAClosedSocket) {
    TcpServerConnection server;
    std::shared_ptr<orvel::Error> writeError;
    EXPECT_EQ(server.write({1, 2}, writeError), 0);
    ASSERT_TRUE(writeError);
    EXPECT_EQ(writeError->code, 0);
    EXPECT_EQ(writeError->message, "unable to write data: socket is closed.");

    std::vector<std::uint8_t> buffer(4);
    std::shared_ptr<orvel::Error> readError;
    EXPECT_EQ(server.readSome(buffer, readError), 0);
    ASSERT_TRUE(readError);
    EXPECT_EQ(readError->code, 0);
    EXPECT_EQ(readError->message, "unable to read data: socket is closed.");
}

TEST(TcpServerConnectionTest, PortInUseFailsWithoutListening) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free one, and the acceptor keeps it occupied until the end
    // of the test.
    tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = taken.local_endpoint().port();

    TcpServerConnection server;
    bool listened = false;
    std::promise<std::pair<bool, std::shared_ptr<orvel::Error>>> accepted;
    server.listen(
        port, [&](orvel::NetworkAddress) { listened = true; },
        [&](bool ok, std::shared_ptr<orvel::Error> e) { accepted.set_value({ok, e}); });
    const auto [ok, error] = accepted.get_future().get();
    // Joined before listened is read: it is a plain bool that a callback may write, and after the
    // join no callback can still be running.
    server.joinListener();
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EADDRINUSE);
    EXPECT_FALSE(listened);
}

// The peer stays connected and sends nothing, so close() is what ends the read, with 0 and an
// error.
TEST(TcpServerConnectionTest, CloseEndsABlockedReadAndAPendingAccept) {
    // A read blocked on a quiet peer returns once another thread closes.
    const std::uint16_t port = freeLoopbackPort();
    TcpServerConnection server;
    Listening l(server, port);
    l.address.get_future().get();
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::socket peer = connectTo(io, port, ec);
    ASSERT_TRUE(l.accepted.get_future().get().first);
    auto reading = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buffer(16);
        std::shared_ptr<orvel::Error> error;
        // make_pair takes error by reference and copies it inside the call, after readSome() has
        // filled it in, so the order of the arguments does no harm.
        return std::make_pair(server.readSome(buffer, error), error);
    });
    std::this_thread::sleep_for(50ms);  // let it block
    server.close();
    const auto [count, error] = reading.get();
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(error);

    // Without any peer, the destructor ends the wait for one and reports it.
    std::promise<bool> outcome;
    {
        // The inner scope runs the destructor at its brace, while outcome, declared outside, is
        // still there for the callback.
        TcpServerConnection waiting;
        waiting.listen(
            freeLoopbackPort(), [](orvel::NetworkAddress) {},
            [&](bool ok, std::shared_ptr<orvel::Error>) { outcome.set_value(ok); });
    }
    auto reported = outcome.get_future();
    // A wait of 0 s just looks at the state, so a report that came later would fail here.
    ASSERT_EQ(reported.wait_for(0s), std::future_status::ready);  // reported before the destructor returned
    EXPECT_FALSE(reported.get());
}

}  // namespace
