/*
 * Listens on the loopback interface and turns an incoming client into an AgentConnection, either
 * for the caller or for a script on a worker thread. The stopping flag is shared with the
 * connections handed out, so they must not outlive the agent. Each start() needs a finish() before
 * the next one, which also delivers the script's error text.
 */
#include "tools/testagent/TestAgent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testagent {

TestAgent::TestAgent() {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) throw AgentError("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the kernel choose one, which getsockname then reads back. The socket is
    // closed by hand on failure because the destructor does not run when a constructor throws.
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listenSocket, 4) < 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(listenSocket);
        throw AgentError(std::string("listen failed: ") + std::strerror(errno));
    }
    listenPort = ntohs(address.sin_port);
}

TestAgent::~TestAgent() {
    // Stopping first keeps the join from waiting for a script's time-outs. The listening socket
    // goes last, as the worker may still be polling it.
    stop();
    if (worker.joinable()) worker.join();
    ::close(listenSocket);
}

AgentConnection TestAgent::accept(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The flag stays set after stop() until the next start(), so an accept in between throws
        // at once.
        if (stopping) throw AgentError("agent stopped");
        pollfd incoming{listenSocket, POLLIN, 0};
        const int ready = ::poll(&incoming, 1, 50);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) throw AgentError("poll failed");
        if (std::chrono::steady_clock::now() >= deadline) throw AgentError("no client connected");
    }
    const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) throw AgentError(std::string("accept failed: ") + std::strerror(errno));
    // Sends small messages without delay instead of holding them back to be merged.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return AgentConnection(s, &stopping);
}

void TestAgent::start(Script script) {
    // A thread whose script has ended stays joinable until joined, so this also throws when
    // finish() was left out.
    if (worker.joinable()) throw AgentError("a script is already running");
    stopping = false;
    {
        std::lock_guard<std::mutex> lock(errorLock);
        error.clear();
    }
    worker = std::thread([this, script = std::move(script)] {
        try {
            AgentConnection connection = accept();
            setActiveSocket(connection.nativeSocket());
            try {
                script(connection);
            } catch (...) {
                // connection lives outside the inner try, so on both paths the socket is
                // unregistered before its destructor closes it. Otherwise stop() could shut down a
                // reused descriptor number.
                setActiveSocket(-1);
                throw;
            }
            setActiveSocket(-1);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(errorLock);
            error = e.what();
        }
    });
}

std::string TestAgent::finish() {
    // The join makes the error text final. It does not set the flag: a script that should end
    // early needs stop() first.
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(errorLock);
    return error;
}

void TestAgent::stop() {
    stopping = true;
    // A send blocked on a full socket does not see the flag; the shutdown
    // wakes it.
    std::lock_guard<std::mutex> lock(socketLock);
    // Only a shutdown, since the descriptor belongs to the script's AgentConnection, which closes
    // it.
    if (activeSocket >= 0) ::shutdown(activeSocket, SHUT_RDWR);
}

void TestAgent::setActiveSocket(int s) {
    std::lock_guard<std::mutex> lock(socketLock);
    activeSocket = s;
}

}  // namespace testagent
