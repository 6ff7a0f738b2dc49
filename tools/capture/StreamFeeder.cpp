#include "tools/capture/StreamFeeder.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

StreamFeeder::StreamFeeder(const std::vector<std::uint8_t>& stream) : stream_(stream) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    client_ = fds[0];
    peer_ = fds[1];
    // With room for the whole stream in the socket (root may force the
    // size), the bytes are all waiting before the client starts reading, so
    // that a measurement sees the client and not the writer.
    const int size = int(std::clamp<std::size_t>(stream.size() + (1 << 20), 16 << 20, 1 << 30));
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    std::size_t written = 0;
    while (written < stream.size()) {
        const ssize_t n = ::send(peer_, stream.data() + written, stream.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    thread_ = std::thread([this, written] { serve(written); });
}

StreamFeeder::~StreamFeeder() {
    if (client_ >= 0) ::close(client_);
    // Wakes the thread wherever it waits; it ends on the shut-down socket.
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
}

int StreamFeeder::takeClientSocket() {
    const int socket = client_;
    client_ = -1;
    return socket;
}

// Writes the rest of the stream and drops what the client sends, until the
// client closes its end or the feeder is destroyed.
void StreamFeeder::serve(std::size_t written) {
    bool writing = written < stream_.size();
    if (!writing) ::shutdown(peer_, SHUT_WR);
    std::uint8_t dropped[4096];
    for (;;) {
        pollfd ready{peer_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(peer_, dropped, sizeof dropped, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        }
        if (writing && (ready.revents & POLLOUT)) {
            const ssize_t n =
                ::send(peer_, stream_.data() + written, stream_.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A client that stopped reading gets no more; the end of the
            // stream is signalled either way.
            if (written == stream_.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                writing = false;
                ::shutdown(peer_, SHUT_WR);
            }
        }
    }
}
