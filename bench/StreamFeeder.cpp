#include "PeerDecoders.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct StreamFeeder::Thread {
    std::thread thread;
};

StreamFeeder::StreamFeeder(const std::vector<std::uint8_t>& stream) : thread_(new Thread) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    client_ = fds[0];
    peer_ = fds[1];
    // With room for the whole stream in the socket (root may force the
    // size), the bytes are all waiting before decoding starts, so that the
    // measurement sees the decoder and not the writer.
    const int size = 16 << 20;
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    std::size_t written = 0;
    while (written < stream.size()) {
        const ssize_t n = ::send(peer_, stream.data() + written, stream.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    thread_->thread = std::thread([this, &stream, written] {
        std::size_t done = written;
        while (done < stream.size()) {
            const ssize_t n = ::send(peer_, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(peer_, SHUT_WR);
    });
}

StreamFeeder::~StreamFeeder() {
    // Closing our end first would stop a writer blocked on a full socket.
    if (client_ >= 0) ::close(client_);
    thread_->thread.join();
    ::close(peer_);
    delete thread_;
}
