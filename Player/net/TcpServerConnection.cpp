#include "Player/net/TcpServerConnection.h"

#include <boost/asio/ip/address.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using boost::asio::ip::tcp;

namespace {

constexpr const char* listenHost = "127.0.0.1";
// How often a waiting accept looks whether close() was called.
constexpr int acceptPollMilliseconds = 20;

std::shared_ptr<orvel::Error> fromSystem(const boost::system::error_code& ec) {
    return orvel::makeSystemError(ec.value(), ec.message());
}

}  // namespace

TcpServerConnection::TcpServerConnection() : socket(io) {}

TcpServerConnection::~TcpServerConnection() {
    close();
    joinListener();
}

void TcpServerConnection::listen(std::uint16_t port, ListeningHandler onListening, AcceptedHandler onAccepted) {
    std::lock_guard lock(listenerMutex);
    if (listener.joinable()) {
        if (onAccepted) onAccepted(false, std::make_shared<orvel::Error>("", 0, "already listening"));
        return;
    }
    listener = std::thread([this, port, onListening = std::move(onListening), onAccepted = std::move(onAccepted)] {
        listenLoop(port, onListening, onAccepted);
    });
}

void TcpServerConnection::joinListener() {
    std::lock_guard lock(listenerMutex);
    if (listener.joinable() && listener.get_id() != std::this_thread::get_id()) listener.join();
}

bool TcpServerConnection::isClosed() const {
    std::lock_guard lock(stateMutex);
    return closed;
}

void TcpServerConnection::listenLoop(std::uint16_t port, const ListeningHandler& onListening,
                                     const AcceptedHandler& onAccepted) {
    const auto fail = [&](const std::shared_ptr<orvel::Error>& error) {
        if (onAccepted) onAccepted(false, error);
    };
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(listenHost, ec);
    if (ec) return fail(fromSystem(ec));
    const tcp::endpoint endpoint(address, port);

    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec == boost::asio::error::address_in_use && anyPortIfTaken && port != 0) {
        ec.clear();
        acceptor.bind(tcp::endpoint(address, 0), ec);
    }
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fromSystem(ec));

    const std::uint16_t boundPort = acceptor.local_endpoint(ec).port();
    if (onListening) onListening(orvel::NetworkAddress{address.to_string(), ec ? port : boundPort, ""});

    // Wait in slices, so that close() ends the wait without a peer.
    pollfd waiting{acceptor.native_handle(), POLLIN, 0};
    for (;;) {
        if (isClosed()) return fail(fromSystem(boost::asio::error::operation_aborted));
        const int ready = ::poll(&waiting, 1, acceptPollMilliseconds);
        if (ready < 0 && errno != EINTR) return fail(orvel::makeSystemError(errno, std::strerror(errno)));
        if (ready > 0) break;
    }
    tcp::socket accepted(io);
    acceptor.accept(accepted, ec);
    // One peer only: nobody else gets in.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (ec) return fail(fromSystem(ec));
    {
        std::scoped_lock lock(readMutex, writeMutex, stateMutex);
        if (closed) {
            accepted.close(ignored);
            ec = boost::asio::error::operation_aborted;
        } else {
            socket = std::move(accepted);
            descriptor = socket.native_handle();
        }
    }
    if (ec) return fail(fromSystem(ec));
    if (onAccepted) onAccepted(true, nullptr);
}

int TcpServerConnection::readSome(std::vector<std::uint8_t>& buffer, std::shared_ptr<orvel::Error>& error,
                                  int limit) {
    std::lock_guard lock(readMutex);
    {
        std::lock_guard state(stateMutex);
        if (closed || descriptor < 0) {
            error = std::make_shared<orvel::Error>("", 0, "unable to read data: socket is closed.");
            return 0;
        }
    }
    const std::size_t size = limit < 0 ? buffer.size() : std::min(buffer.size(), static_cast<std::size_t>(limit));
    if (size == 0) return 0;
    boost::system::error_code ec;
    std::size_t got = 0;
    do {
        ec.clear();
        got = socket.read_some(boost::asio::buffer(buffer.data(), size), ec);
    } while (ec == boost::asio::error::interrupted);
    if (ec) {
        error = fromSystem(ec);
        return 0;
    }
    return static_cast<int>(got);
}

int TcpServerConnection::read(std::vector<std::uint8_t>& buffer, std::size_t n, std::shared_ptr<orvel::Error>& error) {
    buffer.resize(n);
    std::vector<std::uint8_t> chunk(n);
    for (std::size_t done = 0; done < n;) {
        const int got = readSome(chunk, error, static_cast<int>(n - done));
        if (got <= 0) {
            if (!error) error = std::make_shared<orvel::Error>("", 0, "unable to read data: nothing received.");
            return 0;
        }
        std::copy_n(chunk.begin(), got, buffer.begin() + static_cast<std::ptrdiff_t>(done));
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int>(n);
}

int TcpServerConnection::write(const std::vector<std::uint8_t>& bytes, std::shared_ptr<orvel::Error>& error) {
    std::lock_guard lock(writeMutex);
    {
        std::lock_guard state(stateMutex);
        if (closed || descriptor < 0) {
            error = std::make_shared<orvel::Error>("", 0, "unable to write data: socket is closed.");
            return 0;
        }
    }
    // Asio sends with MSG_NOSIGNAL: a vanished peer is an error, not SIGPIPE.
    boost::system::error_code ec;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ec.clear();
        done += socket.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec && ec != boost::asio::error::interrupted) {
            error = fromSystem(ec);
            return 0;
        }
    }
    return static_cast<int>(done);
}

void TcpServerConnection::finishSending() {
    std::scoped_lock lock(writeMutex, stateMutex);
    if (!closed && descriptor >= 0) ::shutdown(descriptor, SHUT_WR);
}

void TcpServerConnection::close() {
    {
        // Wakes a blocked read or write so that the locks below come free.
        std::lock_guard state(stateMutex);
        closed = true;
        if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
    }
    std::scoped_lock lock(readMutex, writeMutex, stateMutex);
    descriptor = -1;
    boost::system::error_code ignored;
    socket.close(ignored);
    io.stop();
}
