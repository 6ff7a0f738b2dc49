#include "rfb/RfbClient.h"

#include "rfb/FrameBufferOps.h"
#include "rfb/Limits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

void captureBytes(RfbClient* client, const std::uint8_t* bytes, std::size_t n) {
    const ExtensionSettings* extension = client->extension;
    if (n > 0 && extension && extension->capturing && !extension->captureSuppressed && extension->captureSink)
        extension->captureSink(extension->captureUser, bytes, n);
}

namespace {

constexpr int retryWaitMicroseconds = 100000;
constexpr int connectPollSliceMilliseconds = 50;
constexpr int sendPollSliceMilliseconds = 100;

void notifyRecordPlay(RfbClient* client) {
    if (client->extension && viewerAttached(client) && client->viewer.onRecordPlay) client->viewer.onRecordPlay(client);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Releases the viewer's drawing lock while the session thread waits for bytes
// inside an update, and takes it back on every way out. Only real waits
// release it: reads the receive buffer can satisfy keep the lock, so a
// decoder does not hand the lock back and forth thousands of times an update.
class DrawLockRelease {
public:
    explicit DrawLockRelease(RfbClient* c) : client(c) {
        const ExtensionSettings* extension = client->extension;
        active = extension && !extension->directDraw && extension->inUpdate && viewerAttached(client) &&
                 client->viewer.onDrawLock;
        if (active) client->viewer.onDrawLock(client, false);
    }
    ~DrawLockRelease() {
        if (active) client->viewer.onDrawLock(client, true);
    }
    DrawLockRelease(const DrawLockRelease&) = delete;
    DrawLockRelease& operator=(const DrawLockRelease&) = delete;

private:
    RfbClient* client;
    bool active = false;
};

// Replay: the bytes come packet by packet from the cache source.
bool receiveFromCache(RfbClient* client, std::uint8_t* destination, std::size_t n) {
    ExtensionSettings* extension = client->extension;
    if (!extension->cacheSource) return false;
    std::size_t total = 0;
    while (total < n) {
        const int got = extension->cacheSource(extension->cacheUser, destination + total, n - total);
        // A source that delivers nothing, or more than asked, is as broken as
        // one that reports an error: waiting on it would never end.
        if (got <= 0 || static_cast<std::size_t>(got) > n - total) {
            viewerLog(client, "%s cache error (wanted = %d) (n = %d) (total read = %d)", "HelmixCacheReadAtLeast",
                      static_cast<int>(n), got, static_cast<int>(total));
            return false;
        }
        total += static_cast<std::size_t>(got);
        if (total < n)
            viewerLog(client, "%s cache read on multi block (wanted = %d) (n = %d) (total read = %d)",
                      "HelmixCacheReadAtLeast", static_cast<int>(n), got, static_cast<int>(total));
    }
    return true;
}

// One receive on the socket; waits and retries while no data is there, with
// the drawing lock released for as long as it waits.
// Returns the byte count, 0 when the server closed, -1 on an error.
ssize_t receiveSome(RfbClient* client, std::uint8_t* into, std::size_t length) {
    std::optional<DrawLockRelease> waiting;
    for (;;) {
        notifyRecordPlay(client);
        const ssize_t got = ::recv(client->socket, into, length, 0);
        if (got > 0) client->bytesReceived += static_cast<std::uint64_t>(got);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) return -1;
        if (!waiting) waiting.emplace(client);
        waitForData(client, retryWaitMicroseconds);
    }
}

// Makes the receive buffer hold at least n bytes (n at most its size),
// moving what it holds to its start when n would not fit behind it.
bool fillReceiveBuffer(RfbClient* client, std::size_t n) {
    if (n <= client->buffered) return true;
    std::uint8_t* const buffer = client->receiveBuffer.data();
    if (client->receiveOffset + n > receiveBufferSize) {
        std::memmove(buffer, buffer + client->receiveOffset, client->buffered);
        client->receiveOffset = 0;
    }
    while (client->buffered < n) {
        const std::size_t end = client->receiveOffset + client->buffered;
        const ssize_t got = receiveSome(client, buffer + end, receiveBufferSize - end);
        if (got == 0) {
            failSession(client, SessionEndCause::agentClosed, "KVX server closed connection\n");
            return false;
        }
        if (got < 0) {
            failSession(client, SessionEndCause::receiveFailed, "read (%d: %s)\n", errno, std::strerror(errno));
            return false;
        }
        client->buffered += static_cast<std::size_t>(got);
    }
    return true;
}

// Requests up to the buffer's size go through the buffer, larger ones
// straight into the destination; `direct` sends every request there.
bool receiveFromSocket(RfbClient* client, std::uint8_t* destination, std::size_t n, bool direct = false) {
    std::uint8_t* const buffer = client->receiveBuffer.data();
    if (n <= client->buffered) {
        std::memcpy(destination, buffer + client->receiveOffset, n);
        captureBytes(client, destination, n);
        client->receiveOffset += n;
        client->buffered -= n;
        return true;
    }

    const std::size_t fromBuffer = client->buffered;
    std::memcpy(destination, buffer + client->receiveOffset, fromBuffer);
    captureBytes(client, destination, fromBuffer);
    client->receiveOffset = 0;
    client->buffered = 0;
    std::uint8_t* const rest = destination + fromBuffer;
    const std::size_t needed = n - fromBuffer;

    if (needed <= receiveBufferSize && !direct) {
        if (!fillReceiveBuffer(client, needed)) return false;
        std::memcpy(rest, buffer, needed);
        client->receiveOffset = needed;
        client->buffered -= needed;
    } else {
        for (std::size_t done = 0; done < needed;) {
            const ssize_t got = receiveSome(client, rest + done, needed - done);
            if (got == 0) {
                failSession(client, SessionEndCause::agentClosed, "KVX server closed connection.2\n");
                return false;
            }
            if (got < 0) {
                failSession(client, SessionEndCause::receiveFailed, "read (%s)\n", std::strerror(errno));
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    captureBytes(client, rest, needed);
    return true;
}

// With a fixed row size (not 0) the compiler turns each row's copy into a
// few vector moves instead of a library call.
template <std::size_t fixedRowBytes = 0>
void copyRowsOf(std::uint8_t* first, std::size_t pitch, const std::uint8_t* from, std::size_t rowBytes, int rows) {
    if constexpr (fixedRowBytes != 0) rowBytes = fixedRowBytes;
    for (int row = 0; row < rows; ++row, from += rowBytes, first += pitch) std::memcpy(first, from, rowBytes);
}

// Rows of a whole Hextile tile at 32 and 16 bits per pixel take the fixed
// sizes.
void copyRows(std::uint8_t* first, std::size_t pitch, const std::uint8_t* from, std::size_t rowBytes, int rows) {
    if (rowBytes == 64) return copyRowsOf<64>(first, pitch, from, rowBytes, rows);
    if (rowBytes == 32) return copyRowsOf<32>(first, pitch, from, rowBytes, rows);
    copyRowsOf(first, pitch, from, rowBytes, rows);
}

}  // namespace

bool receiveRows(RfbClient* client, std::uint8_t* first, std::size_t pitch, std::size_t rowBytes, int rows) {
    const std::size_t n = rowBytes * static_cast<std::size_t>(rows);
    const std::uint8_t* from = nullptr;
    const bool replaying = client->extension && client->extension->replaying;
    if (!replaying && n <= receiveBufferSize) {
        // From the receive buffer into the rows, with no copy between. The
        // capture sink sees the bytes as one piece.
        if (!fillReceiveBuffer(client, n)) return false;
        from = client->receiveBuffer.data() + client->receiveOffset;
        captureBytes(client, from, n);
        client->receiveOffset += n;
        client->buffered -= n;
    } else {
        if (n > scratchSize || !receiveBytes(client, client->scratch.data(), n)) return false;
        from = client->scratch.data();
    }
    copyRows(first, pitch, from, rowBytes, rows);
    return true;
}

bool resolveHost(const std::string& host, std::uint32_t& address) {
    if (host.empty()) {
        address = htonl(INADDR_LOOPBACK);
        return true;
    }
    in_addr direct{};
    if (inet_pton(AF_INET, host.c_str(), &direct) == 1) {
        address = direct.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || !answer) {
        diagnosticSink("could not convert '%s' to IP address\n", host.c_str());
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(answer);
    return true;
}

namespace {

// Connects a non-blocking socket, polling in short slices so that a stop
// request (closing set from another thread) ends the wait even while the
// peer does not answer at all.
bool connectNonBlocking(int sock, std::uint32_t address, int port, const std::atomic<bool>* closing) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = address;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    // EINTR leaves the connect going on, like EINPROGRESS: wait for it.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    for (;;) {
        if (closing && *closing) return false;
        pollfd writable{sock, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, connectPollSliceMilliseconds);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return false;
        if (error == 0) return true;
        errno = error;
        return false;
    }
}

int openSocket() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) diagnosticSink("ConnectToTcpAddr: socket (%s)\n", std::strerror(errno));
    return sock;
}

bool finishConnect(int sock) {
    const int one = 1;
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        diagnosticSink("ConnectToTcpAddr: setsockopt\n");
        return false;
    }
    return true;
}

}  // namespace

int connectTcp(std::uint32_t address, int port) {
    const int sock = openSocket();
    if (sock < 0) return -1;
    if (!connectNonBlocking(sock, address, port, nullptr) || !finishConnect(sock)) {
        diagnosticSink("ConnectToTcpAddr: connect\n");
        ::close(sock);
        return -1;
    }
    return sock;
}

bool connectClient(RfbClient* client, std::uint32_t address, int port) {
    const int sock = openSocket();
    if (sock < 0) return false;
    // Published before the wait: closeConnection() shuts it down, and
    // destroyClient() closes it whatever happens here.
    client->socket = sock;
    if (!connectNonBlocking(sock, address, port, &client->closing) || !finishConnect(sock)) {
        diagnosticSink("ConnectToTcpAddr: connect\n");
        return false;
    }
    return true;
}

bool makeNonBlocking(int socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        diagnosticSink("Setting socket to non-blocking failed: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool receiveBytes(RfbClient* client, void* destination, std::size_t n) {
    if (!destination) return false;
    auto* out = static_cast<std::uint8_t*>(destination);
    if (client->extension && client->extension->replaying) return receiveFromCache(client, out, n);
    return receiveFromSocket(client, out, n);
}

const std::uint8_t* receiveAvailable(RfbClient* client, std::size_t n, std::size_t& got) {
    got = 0;
    if (n == 0 || (client->extension && client->extension->replaying)) return nullptr;
    if (client->buffered == 0) {
        client->receiveOffset = 0;
        if (!fillReceiveBuffer(client, 1)) return nullptr;
    }
    got = std::min(n, client->buffered);
    const std::uint8_t* const bytes = client->receiveBuffer.data() + client->receiveOffset;
    captureBytes(client, bytes, got);
    client->receiveOffset += got;
    client->buffered -= got;
    return bytes;
}

bool receiveBytesDirect(RfbClient* client, std::uint8_t* destination, std::size_t n) {
    if (client->extension && client->extension->replaying) return receiveFromCache(client, destination, n);
    return receiveFromSocket(client, destination, n, true);
}

namespace {

// Bytes written to the socket that the peer has not yet acknowledged; -1
// when the system does not say.
int unacknowledgedBytes(int socket) {
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Waits until the socket takes bytes again. The peer is not reading: wait in
// slices, so that a connection being closed ends the wait even if the
// shutdown did not wake it, and a peer that takes nothing for the stall limit
// loses the connection instead of holding every sender. A peer that reads,
// however slowly, acknowledges bytes: that restarts the limit, though the
// socket may stay full for longer.
bool waitWritable(RfbClient* client) {
    const int limit = client->sendStallLimitMs;
    auto lastProgress = std::chrono::steady_clock::now();
    int lastQueued = unacknowledgedBytes(client->socket);
    pollfd writable{client->socket, POLLOUT, 0};
    for (;;) {
        if (client->closing) return false;
        const int ready = ::poll(&writable, 1, sendPollSliceMilliseconds);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            failSession(client, SessionEndCause::sendFailed, "select\n");
            return false;
        }
        if (limit <= 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (const int queued = unacknowledgedBytes(client->socket); queued != lastQueued) {
            lastQueued = queued;
            lastProgress = now;
        } else if (now - lastProgress >= std::chrono::milliseconds(limit)) {
            diagnosticSink("write timed out\n");
            recordSessionEnd(client, SessionEndCause::sendStalled,
                             "the agent took no input for " + std::to_string(limit / 1000) + " s");
            closeConnection(client);
            return false;
        }
    }
}

}  // namespace

bool sendBytes(RfbClient* client, const void* source, std::size_t n) {
    if (n == 0) return true;
    // One call is one whole message: holding the lock for all of it keeps
    // messages from several threads apart on the wire.
    std::lock_guard<std::mutex> lock(client->sendLock);
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    for (std::size_t sent = 0; sent < n;) {
        const ssize_t result = ::send(client->socket, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && wouldBlock(errno)) {
            if (!waitWritable(client)) return false;
            continue;
        }
        const int error = errno;
        diagnosticSink("write\n");
        recordSessionEnd(client, SessionEndCause::sendFailed, std::string("write: ") + std::strerror(error));
        return false;
    }
    return true;
}

int waitForData(RfbClient* client, int microseconds) {
    pollfd readable{client->socket, POLLIN, 0};
    const int milliseconds = microseconds <= 0 ? 0 : (microseconds + 999) / 1000;
    int result;
    do {
        result = ::poll(&readable, 1, milliseconds);
    } while (result < 0 && errno == EINTR);
    if (result < 0) diagnosticSink("Waiting for message failed: %d (%s)\n", errno, std::strerror(errno));
    return result;
}

bool discardBytes(RfbClient* client, std::uint64_t n) {
    std::uint8_t sink[4096];
    while (n > 0) {
        const std::size_t piece = n < sizeof sink ? static_cast<std::size_t>(n) : sizeof sink;
        if (!receiveBytes(client, sink, piece)) return false;
        n -= piece;
    }
    return true;
}
