#include "tools/demoagent/DemoAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace demoagent {

namespace {

std::system_error socketError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

DemoAgent::DemoAgent(AgentOptions agentOptions, int port)
    : options(std::move(agentOptions)),
      scene(options.width, options.height),
      startTime(DemoSession::Clock::now()) {
    if (!options.log) options.log = [](const std::string& line) { std::cerr << "opagent: " << line << std::endl; };
    if (!(options.framesPerSecond > 0.0 && options.framesPerSecond <= 1000.0))
        throw std::invalid_argument("frames per second must be above 0 and at most 1000");
    if (options.maxConnections < 1) throw std::invalid_argument("at least one connection must be allowed");
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");

    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) throw socketError("socket");
    const int on = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 8) != 0) {
        const std::system_error error = socketError("bind");
        ::close(listenSocket);
        throw error;
    }
    socklen_t length = sizeof address;
    ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
}

DemoAgent::~DemoAgent() {
    stop();
    if (listenSocket >= 0) ::close(listenSocket);
}

void DemoAgent::log(const std::string& line) const { options.log(line); }

void DemoAgent::start() {
    if (acceptor.joinable()) return;
    acceptor = std::thread([this] { acceptLoop(); });
}

void DemoAgent::stop() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    std::list<Connection> ending;
    {
        std::lock_guard<std::mutex> lock(sessionsLock);
        // Wakes a connection blocked in a send; its reads see the stop flag.
        for (Connection& c : sessions)
            if (c.socket >= 0) ::shutdown(c.socket, SHUT_RDWR);
        ending.splice(ending.end(), sessions);
    }
    for (Connection& c : ending)
        if (c.thread.joinable()) c.thread.join();
}

void DemoAgent::reapFinished() {
    std::list<Connection> done;
    {
        std::lock_guard<std::mutex> lock(sessionsLock);
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto next = std::next(it);
            if (it->finished.load()) done.splice(done.end(), sessions, it);
            it = next;
        }
    }
    for (Connection& c : done) c.thread.join();
}

void DemoAgent::acceptLoop() {
    std::uint64_t number = 0;
    while (!stopping.load()) {
        pollfd p{listenSocket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        reapFinished();
        if (ready <= 0) continue;
        const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++number;
        std::lock_guard<std::mutex> lock(sessionsLock);
        if (int(sessions.size()) >= options.maxConnections) {
            log("connection " + std::to_string(number) + " refused: " + std::to_string(options.maxConnections) +
                " connections are being served");
            ::close(socket);
            continue;
        }
        Connection& c = sessions.emplace_back();
        c.socket = socket;
        c.thread = std::thread([this, &c, socket, number] { serve(c, socket, number); });
    }
}

void DemoAgent::serve(Connection& c, int socket, std::uint64_t number) {
    ++statistics.connections;
    const std::string name = "connection " + std::to_string(number);
    log(name + " accepted");
    std::string outcome = "ended";
    {
        testagent::AgentConnection connection(socket, &stopping);
        connection.timeout = std::chrono::milliseconds(10000);
        // Unregisters the socket before the connection closes it, so that
        // stop() never shuts down a reused descriptor.
        struct Unregister {
            DemoAgent& agent;
            Connection& c;
            ~Unregister() {
                std::lock_guard<std::mutex> lock(agent.sessionsLock);
                c.socket = -1;
            }
        } unregister{*this, c};
        try {
            DemoSession session(connection, scene, options, statistics, stopping, startTime, viewFreeze);
            session.run();
        } catch (const std::exception& e) {
            outcome = std::string("ended: ") + e.what();
        }
    }
    log(name + " " + outcome);
    c.finished = true;
}

}  // namespace demoagent
