/*
 * Listens on a loopback port, admits one viewer run by the same user, plays an agent's opening to
 * it and then relays between viewer and VNC server. The constructor binds the port and starts the
 * worker thread, which accepts the viewer, performs the opening, forwards until either side stops,
 * finishes the recording and marks the end. Server bytes go unchanged to the recording and the
 * viewer; viewer bytes pass the message filter first. Other threads meet the worker through the
 * atomics, the two mutexes and close(), which shuts the sockets down, joins the worker and only
 * then closes the viewer's descriptor.
 */
#include "tools/gateway/Gateway.h"

#include "core/ViewerParameters.h"
#include "logging/Logger.h"
#include "tools/controller/SocketSend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

const std::string channel = "Gateway";
constexpr std::size_t chunkSize = 256 * 1024;  // a full-screen update in few reads
constexpr int pollSliceMs = 100;  // how soon close() is noticed while waiting

// Reads exactly n bytes from the viewer within the deadline.
bool receiveExact(int socket, std::uint8_t* bytes, std::size_t n, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& closing) {
    // A stream socket may hand over the bytes in several pieces, so got moves on until n is
    // reached. A deadline, close(), a hang-up and a socket error all give false alike; the caller
    // cannot tell them apart.
    for (std::size_t got = 0; got < n;) {
        if (closing || std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{socket, POLLIN, 0};
        // A timeout or an interrupted poll leads back to the checks above, so close() is noticed
        // after one slice at most.
        if (::poll(&p, 1, pollSliceMs) <= 0) continue;
        const ssize_t r = ::recv(socket, bytes + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The user that owns the other end of a loopback TCP connection. Linux fills
// SO_PEERCRED only for Unix sockets (for TCP it gives no user), so the
// connecting socket is looked up in the kernel's table of TCP sockets, which
// keeps the uid of each.
std::optional<uid_t> loopbackPeerUser(int connection) {
    // Both ends of the connection are needed: a port alone could also match another connection in
    // the table.
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    length = sizeof peer;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned slot, localAddress, localPort, remoteAddress, remotePort, state;
        unsigned long sendQueue, receiveQueue, timerActive, timerExpiry;
        unsigned retransmits, uid;
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %lX:%lX %X %u", &slot, &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &sendQueue, &receiveQueue, &timerActive,
                        &timerExpiry, &retransmits, &uid) != 12)
            continue;
        // The viewer's socket: its local end is our peer, its remote end us.
        if (localPort == ntohs(peer.sin_port) && remotePort == ntohs(local.sin_port) &&
            localAddress == peer.sin_addr.s_addr && remoteAddress == local.sin_addr.s_addr)
            return static_cast<uid_t>(uid);
    }
    // No matching row means the user is unknown, which acceptViewer() treats as a refusal.
    return std::nullopt;
}

}  // namespace

Gateway::Gateway(std::unique_ptr<ServerTransport> s, VncOpeningResult o, GatewayOptions opts)
    : server(std::move(s)),
      opened(std::move(o)),
      options(std::move(opts)),
      viewerMessages(options.encodings, options.keepJpeg) {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 1) != 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Kept before the close, which may change errno. The descriptor is closed by hand because
        // the destructor does not run for a constructor that throws.
        const int error = errno;
        ::close(listenSocket);
        throw std::system_error(error, std::generic_category(), "gateway listen");
    }
    listenPort = ntohs(address.sin_port);
    // Started last: run() uses members declared after worker, and all of them are constructed once
    // the body runs.
    worker = std::thread(&Gateway::run, this);
}

// The worker uses the members, so it must be joined before they are destroyed; destroying a
// joinable std::thread would also end the program.
Gateway::~Gateway() {
    close();
}

std::vector<std::uint8_t> Gateway::viewerOpening(const std::string& tag, const VncServerInit& init) {
    // Minor 3 announces an agent on Linux: the viewer then asks for no
    // update cache and records with the legacy request, which suits a
    // server that knows neither.
    std::string version = tag.substr(0, 3) + " 003.003\n";
    // Three tag characters and nine fixed ones make the 12 bytes that openViewer() sends as its
    // first part. The tag must have at least three characters for that split to hold.
    std::vector<std::uint8_t> bytes(version.begin(), version.end());
    bytes.insert(bytes.end(), {0, 0, 0, 1});  // security None, one 32-bit word whatever the version
    // Numbers go out with the high byte first: a width of 1920 (0x0780) becomes the bytes 7 and
    // 128. The name's length below follows the same order in four bytes.
    bytes.insert(bytes.end(), {std::uint8_t(init.width >> 8), std::uint8_t(init.width), std::uint8_t(init.height >> 8),
                               std::uint8_t(init.height)});
    bytes.insert(bytes.end(), init.pixelFormat.begin(), init.pixelFormat.end());
    const auto n = static_cast<std::uint32_t>(init.name.size());
    bytes.insert(bytes.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    bytes.insert(bytes.end(), init.name.begin(), init.name.end());
    return bytes;
}

// The worker's whole life. Whatever stops it, the steps after forward() still run, so a waiter in
// waitEnded() is woken for a timeout or a failed opening as well.
void Gateway::run() {
    const int viewer = acceptViewer();
    // Published so that close() can shut the socket down and free a blocked read or write. The
    // descriptor is only closed in close(), after the join, so its number cannot be reused while
    // this thread works with it.
    viewerSocket = viewer;
    if (viewer >= 0 && openViewer(viewer)) forward(viewer);
    if (viewer >= 0) ::shutdown(viewer, SHUT_RDWR);
    server->shutdown();
    // Closed before ended is set, so that whoever returns from waitEnded() finds the recording
    // finished.
    writer.close();
    std::lock_guard lock(endMutex);
    ended = true;
    endSignal.notify_all();
}

// Returns the viewer's descriptor, or -1 after a timeout or close(). A refused connection does not
// extend the deadline; the loop goes on waiting for the time that is left.
int Gateway::acceptViewer() {
    const auto deadline = std::chrono::steady_clock::now() + options.viewerTimeout;
    int viewer = -1;
    while (viewer < 0 && !closing) {
        if (std::chrono::steady_clock::now() >= deadline) {
            end("no viewer connected within " + std::to_string(options.viewerTimeout.count()) + " ms");
            break;
        }
        pollfd waiting{listenSocket, POLLIN, 0};
        if (::poll(&waiting, 1, pollSliceMs) <= 0) continue;
        const int candidate = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (candidate < 0) continue;
        // The server session is authenticated already: only a program of
        // the same user may have it.
        const auto user = loopbackPeerUser(candidate);
        if (!user || *user != ::geteuid()) {
            logWarning(channel,
                       "refused a connection from " + (user ? "user " + std::to_string(*user) : "an unknown user"));
            ::close(candidate);
            continue;
        }
        viewer = candidate;
    }
    ::close(listenSocket);  // one viewer per gateway: nobody else gets in after it
    listenSocket = -1;
    // end() keeps the first reason, so a timeout noted above is not replaced by this one.
    if (closing && viewer < 0) end("closed before a viewer connected");
    return viewer;
}

bool Gateway::openViewer(int viewer) {
    // A new deadline, separate from the one for connecting; the opening has the full viewerTimeout
    // for itself.
    const auto deadline = std::chrono::steady_clock::now() + options.viewerTimeout;
    const auto opening = viewerOpening(options.tag, opened.init);
    // viewerOpening() builds everything at once, but the viewer answers in between: version, then
    // its 12 bytes, security word, then its one byte, and last the rest. These lengths mark the
    // cuts and must match what viewerOpening() writes.
    const std::size_t versionLength = 12, securityLength = 4;
    std::uint8_t answer[12];
    std::uint8_t clientInit;
    if (!sendAll(viewer, opening.data(), versionLength) ||
        !receiveExact(viewer, answer, sizeof answer, deadline, closing)) {
        end("the viewer left during the opening");
        return false;
    }
    // Only the tag is compared; the version digits the viewer answers with are not looked at.
    if (std::memcmp(answer, options.tag.data(), 3) != 0) {
        end("the viewer answered with another protocol tag");
        return false;
    }
    if (!sendAll(viewer, opening.data() + versionLength, securityLength) ||
        !receiveExact(viewer, &clientInit, 1, deadline, closing) ||
        !sendAll(viewer, opening.data() + versionLength + securityLength,
                 opening.size() - versionLength - securityLength)) {
        end("the viewer left during the opening");
        return false;
    }
    if (options.recordFile) {
        // Opened at the viewer's first SetPixelFormat, which gives the
        // header's colour; until then only the opening is held.
        recordingOpening = opening;
    }
    return true;
}

// Called by the message filter on the gateway's thread. The first format opens the file and writes
// the opening, then the server bytes held so far, which keeps the stream in its order; later
// formats can only cause a warning.
void Gateway::onPixelFormat(const PixelFormat& format) {
    if (!options.recordFile) return;
    if (!writer.isOpen() && !recordFailed && !viewerFormat) {
        // Set before the open is tried: from here on record() holds no more bytes, whether or not
        // the file opens, and a second format does not try again.
        viewerFormat = format;
        RecordingWriter::Settings settings;
        settings.cache = options.recordingCache;
        settings.contact = opened.init.name;
        if (const auto colour = colourSettingFor(format)) settings.color = *colour;
        if (!writer.open(*options.recordFile, settings, RecordingWriter::Clock::now(), options.overwriteRecording) ||
            !writer.write(recordingOpening) || (!earlyServerBytes.empty() && !writer.write(earlyServerBytes))) {
            writer.close();
            recordingFailedNow();
        }
        earlyServerBytes.clear();
        return;
    }
    // Compared with the first format, not the previous one, and by colour setting, so formats that
    // map to the same setting cause no warning.
    if (viewerFormat && colourSettingFor(format) != colourSettingFor(*viewerFormat))
        logWarning(channel, "the viewer changed its pixel format; the recording keeps the colour it began with");
}

// Reached only with recordFile set, as both callers check it first. The session itself goes on:
// recordFailed just turns record() into a no-op, and it is atomic because recordingFailed() may be
// asked from another thread.
void Gateway::recordingFailedNow() {
    recordFailed = true;
    const std::string why = writer.failure();
    logError(channel, "the recording to " + *options.recordFile + " failed: " + why);
    if (options.onRecordingFailed) options.onRecordingFailed(why);
}

// Bytes go to the open file, or are held in memory while the viewer has sent no pixel format yet;
// after a failure they are dropped here.
void Gateway::record(const std::uint8_t* bytes, std::size_t n) {
    if (!options.recordFile || recordFailed) return;
    if (writer.isOpen()) {
        if (!writer.write(std::vector<std::uint8_t>(bytes, bytes + n))) recordingFailedNow();
    } else if (!viewerFormat) {
        earlyServerBytes.insert(earlyServerBytes.end(), bytes, bytes + n);
    }
}

// Returns once the session is over, having given end() the reason. Server data is handled first in
// each round, then the viewer's.
void Gateway::forward(int viewer) {
    std::vector<std::uint8_t> chunk(chunkSize);
    std::vector<std::uint8_t> toServer;
    const ViewerMessageFilter::Handlers handlers{
        [this](const PixelFormat& format) { onPixelFormat(format); },
        [this](int type) {
            // The insert succeeds only for a type not seen before, so each type is logged once per
            // session.
            if (droppedTypes.insert(type).second)
                logInfo(channel, "dropping the viewer's private messages of type " + std::to_string(type) +
                                     " (a standard server does not know them)");
        }};
    while (!closing) {
        pollfd ends[2] = {{viewer, POLLIN, 0}, {server->socket(), POLLIN, 0}};
        // Data already decrypted inside TLS does not make the socket readable, so waiting in poll
        // could leave it lying there. In that case poll is skipped, both revents stay 0 and the
        // viewer's turn comes in a later round.
        const int ready = server->hasBuffered() ? 1 : ::poll(ends, 2, pollSliceMs);
        if (ready < 0 && errno != EINTR) return end(std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) continue;
        if (server->hasBuffered() || ends[1].revents) {
            const long got = server->readSome(chunk.data(), chunk.size());
            if (got == ServerTransport::retry) continue;
            if (got <= 0) return end(got == 0 ? "the server closed the connection" : "the server connection failed");
            const auto arrived = std::chrono::steady_clock::now();
            const auto n = static_cast<std::size_t>(got);
            // Recorded before it is sent, so the recording also holds a last chunk the viewer no
            // longer took.
            record(chunk.data(), n);
            // Tried without waiting first, to tell the gateway's own time
            // from the time the viewer takes to read.
            ssize_t sent = ::send(viewer, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return end("the viewer closed the connection");
            // A send that would block gives -1, which counts as nothing sent. If 100000 of 262144
            // bytes were taken, sendAll gets the other 162144 from offset 100000, and the chunk is
            // counted without a forwarding time.
            sent = std::max<ssize_t>(sent, 0);
            const bool atOnce = static_cast<std::size_t>(sent) == n;
            if (!atOnce && !sendAll(viewer, chunk.data() + sent, n - static_cast<std::size_t>(sent)))
                return end("the viewer closed the connection");
            count(n, atOnce ? std::optional(std::chrono::steady_clock::now() - arrived) : std::nullopt);
        }
        // Also true for a hang-up or an error on the socket; the recv then reports which. The
        // chunk buffer can be reused because the server's bytes have left it by now.
        if (ends[0].revents) {
            const ssize_t got = ::recv(viewer, chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return end("the viewer closed the connection");
            toServer.clear();
            if (!viewerMessages.filter(chunk.data(), static_cast<std::size_t>(got), toServer, handlers))
                return end(viewerMessages.failure());
            if (!toServer.empty() && !server->send(toServer.data(), toServer.size()))
                return end("the server closed the connection");
        }
    }
    end("closed");
}

// Must run on the gateway's thread, since the CPU clock read here is that of the calling thread.
void Gateway::count(std::size_t bytes, std::optional<std::chrono::steady_clock::duration> forwarding) {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::lock_guard lock(statisticsMutex);
    ++counted.serverChunks;
    counted.serverBytes += bytes;
    if (forwarding) {
        const double seconds = std::chrono::duration<double>(*forwarding).count();
        ++counted.chunksTakenAtOnce;
        counted.forwardSecondsTotal += seconds;
        counted.forwardSecondsMax = std::max(counted.forwardSecondsMax, seconds);
    }
    // Assigned, not added: the clock already gives the thread's total since its start.
    counted.cpuSeconds = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
}

GatewayStatistics Gateway::statistics() const {
    std::lock_guard lock(statisticsMutex);
    return counted;
}

// The first reason wins, as later ones mostly follow from it. It takes endMutex, so a caller must
// not hold that already.
void Gateway::end(const std::string& why) {
    std::lock_guard lock(endMutex);
    if (reason.empty()) reason = why;
}

std::string Gateway::endReason() const {
    std::lock_guard lock(endMutex);
    return ended ? reason : std::string();
}

// True once the session has ended, also when that happened before the call; false when the timeout
// passes first.
bool Gateway::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex);
    return endSignal.wait_for(lock, timeout, [this] { return ended; });
}

// May be called again: the join and the closing are skipped once done. It must not be called from
// onRecordingFailed, which runs on the worker, because a thread cannot join itself.
void Gateway::close() {
    closing = true;
    // Only shut down here, to wake the worker. If the viewer is accepted just after this look, the
    // worker still sees closing in its own loops.
    if (const int v = viewerSocket; v >= 0) ::shutdown(v, SHUT_RDWR);
    server->shutdown();  // a read waiting for the rest of a TLS record returns
    if (worker.joinable()) worker.join();
    if (const int v = viewerSocket.exchange(-1); v >= 0) ::close(v);
    // Looked at only after the join, because acceptViewer() changes this plain int on the worker.
    if (listenSocket >= 0) {
        ::close(listenSocket);
        listenSocket = -1;
    }
}
