#include "tools/controller/FramebufferRelay.h"

#include "core/ViewerParameters.h"
#include "logging/Logger.h"
#include "tools/controller/SocketSend.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

const std::string channel = "FramebufferRelay";
constexpr std::size_t chunkSize = 65536;
constexpr std::size_t versionLength = 12;
constexpr std::size_t securityLength = 4;
constexpr std::uint32_t maxDesktopName = 1 << 20;

std::uint32_t bigEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

int connectTo(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int s = -1;
    for (addrinfo* a = found; a && s < 0; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s >= 0 && ::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(s);
            s = -1;
        }
    }
    ::freeaddrinfo(found);
    return s;
}

// ServerInit's width and height, right after the version and the security type.
void setServerInitSize(std::vector<std::uint8_t>& handshake, int width, int height) {
    const std::size_t at = versionLength + securityLength;
    if (handshake.size() < at + 4) return;
    handshake[at] = static_cast<std::uint8_t>(width >> 8);
    handshake[at + 1] = static_cast<std::uint8_t>(width);
    handshake[at + 2] = static_cast<std::uint8_t>(height >> 8);
    handshake[at + 3] = static_cast<std::uint8_t>(height);
}

}  // namespace

FramebufferRelay::FramebufferRelay(std::string host, std::uint16_t port) : agentHost(std::move(host)), agentPort(port) {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenSocket, 1) != 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listenSocket);
        throw std::system_error(error, std::generic_category(), "relay listen");
    }
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread(&FramebufferRelay::acceptAndRun, this);
}

FramebufferRelay::~FramebufferRelay() { close(); }

void FramebufferRelay::acceptAndRun() {
    int viewer = -1;
    pollfd waiting{listenSocket, POLLIN, 0};
    while (!closing) {
        if (::poll(&waiting, 1, 50) > 0) {
            viewer = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            break;
        }
    }
    ::close(listenSocket);  // one viewer per relay
    const int agent = viewer >= 0 && !closing ? connectTo(agentHost, agentPort) : -1;
    viewerSocket = viewer;
    agentSocket = agent;
    if (viewer >= 0 && agent >= 0 && !closing) {
        upstream = std::thread(&FramebufferRelay::pumpViewerToAgent, this);
        pumpAgentToViewer();
        upstream.join();
    }
    if (viewer >= 0) ::shutdown(viewer, SHUT_RDWR);
    follower.close();
    stopRecording();
    {
        std::lock_guard lock(endMutex);
        ended = true;
    }
    endSignal.notify_all();
}

void FramebufferRelay::pumpAgentToViewer() {
    std::vector<std::uint8_t> chunk(chunkSize);
    for (;;) {
        const ssize_t got = ::recv(agentSocket, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto arrived = RecordingWriter::Clock::now();
        {
            std::lock_guard lock(handshakeMutex);
            if (!handshakeLength && !handshakeFailed) {
                agentBytes.insert(agentBytes.end(), chunk.begin(), chunk.begin() + got);
                followHandshake();
            }
        }
        {
            // Counted before the viewer can see them: a pixel format the
            // viewer asks for after reading these bytes applies after them.
            std::lock_guard lock(streamMutex);
            follower.feed(chunk.data(), static_cast<std::size_t>(got), arrived);
            relayed += static_cast<std::uint64_t>(got);
            if (writer.isOpen() && !writer.write(std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + got), arrived))
                reportRecordingFailure();
        }
        // Never under the lock: a viewer that waits for the answer to its
        // recording start does not read.
        if (!sendAll(viewerSocket, chunk.data(), static_cast<std::size_t>(got))) break;
    }
    // Either side gone: the other one ends too.
    ::shutdown(viewerSocket, SHUT_RDWR);
    ::shutdown(agentSocket, SHUT_RDWR);
}

void FramebufferRelay::pumpViewerToAgent() {
    std::vector<std::uint8_t> chunk(chunkSize);
    for (;;) {
        const ssize_t got = ::recv(viewerSocket, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Read before the agent gets the request: what it sends after it,
        // in the new format, comes after this offset.
        const std::uint64_t at = relayed;
        if (!viewerMessages.feed(chunk.data(), static_cast<std::size_t>(got),
                                 [&](const PixelFormat& format) { follower.pixelFormatFrom(at, format); }))
            follower.lose("the viewer's messages cannot be followed: " + viewerMessages.failure());
        if (!sendAll(agentSocket, chunk.data(), static_cast<std::size_t>(got))) break;
    }
    ::shutdown(viewerSocket, SHUT_RDWR);
    ::shutdown(agentSocket, SHUT_RDWR);
}

bool FramebufferRelay::followHandshake() {
    const auto& a = agentBytes;
    if (a.size() < versionLength) return false;
    // The viewer's protocol client takes the security type as one 32-bit
    // number from the agent, whatever the version; only None (1) is followed.
    std::size_t at = versionLength;
    if (a.size() < at + 4) return false;
    if (bigEndian32(a, at) != 1) return handshakeFailed = true, false;
    at += 4;
    if (a.size() < at + 24) return false;
    const std::uint32_t nameLength = bigEndian32(a, at + 20);
    if (nameLength > maxDesktopName) return handshakeFailed = true, false;
    if (a.size() < at + 24 + nameLength) return false;
    name = std::string(a.begin() + static_cast<std::ptrdiff_t>(at + 24),
                       a.begin() + static_cast<std::ptrdiff_t>(at + 24 + nameLength));
    handshakeLength = at + 24 + nameLength;
    agentBytes.resize(*handshakeLength);
    return true;
}

std::optional<std::string> FramebufferRelay::desktopName() const {
    std::lock_guard lock(handshakeMutex);
    return name;
}

void FramebufferRelay::reportRecordingFailure() {
    const std::string why = writer.failure();
    logError(channel, "recording ended: " + why);
    if (failureHandler) failureHandler(why);
}

bool FramebufferRelay::startRecording(const std::string& path, RecordingWriter::Settings settings, bool overwrite) {
    std::vector<std::uint8_t> handshake;
    {
        std::lock_guard lock(handshakeMutex);
        if (!handshakeLength) return false;
        handshake = agentBytes;
    }
    if (!follower.waitForRecordingStart(startWait)) {
        const std::string why = follower.failure();
        logError(channel, "no start-recording message of the agent to record from" + (why.empty() ? "" : ": " + why));
        return false;
    }
    std::lock_guard lock(streamMutex);
    const auto start = follower.claimRecordingStart();
    if (!start) return false;
    // A player's viewer starts from nothing: the agent's side of the
    // handshake first, with the screen as it was where the recording begins.
    setServerInitSize(handshake, start->width, start->height);
    if (const auto colour = colourSettingFor(start->format)) {
        settings.color = *colour;
    } else {
        logWarning(channel, "the viewer's pixel format matches no colour setting: the header keeps colour " +
                                std::to_string(settings.color));
    }
    const auto began = start->since.empty() ? RecordingWriter::Clock::now() : start->since.front().arrived;
    if (!writer.open(path, settings, began, overwrite)) {
        logError(channel, "cannot record: " + writer.failure());
        return false;
    }
    bool written = writer.write(handshake, began);
    for (const AgentStreamFollower::Chunk& chunk : start->since) written = written && writer.write(chunk.bytes, chunk.arrived);
    if (!written) logError(channel, "cannot record: " + writer.failure());
    return written;
}

void FramebufferRelay::stopRecording() { writer.close(); }

bool FramebufferRelay::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex);
    return endSignal.wait_for(lock, timeout, [this] { return ended; });
}

void FramebufferRelay::close() {
    closing = true;
    if (const int v = viewerSocket; v >= 0) ::shutdown(v, SHUT_RDWR);
    if (const int a = agentSocket; a >= 0) ::shutdown(a, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (const int v = viewerSocket.exchange(-1); v >= 0) ::close(v);
    if (const int a = agentSocket.exchange(-1); a >= 0) ::close(a);
}
