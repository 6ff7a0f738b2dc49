#pragma once

// The demo agent: listens on 127.0.0.1 and serves each viewer that connects
// the animated demo desktop, one thread per connection up to a cap (a
// connection over the cap is closed at once). stop() or the destructor ends
// the listener and every connection and joins their threads.

#include "tools/demoagent/DemoSession.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace demoagent {

class DemoAgent {
public:
    // Listens at once on 127.0.0.1:port (0: an ephemeral port); throws
    // std::system_error when it cannot, std::invalid_argument for bad options.
    explicit DemoAgent(AgentOptions options, int port = 0);
    ~DemoAgent();
    DemoAgent(const DemoAgent&) = delete;
    DemoAgent& operator=(const DemoAgent&) = delete;

    int port() const { return listenPort; }
    const AgentStats& stats() const { return statistics; }
    // Stops every session's updates; frozenView() then tells what the agent
    // believes the viewer shows (once a session has noticed, within 100 ms).
    void freeze() { viewFreeze.freeze(); }
    std::optional<Frame> frozenView() const { return viewFreeze.view(); }

    void start();
    void stop();

private:
    struct Connection {
        std::thread thread;
        int socket = -1;  // under sessionsLock; -1 once the connection closes it
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve(Connection& connection, int socket, std::uint64_t number);
    void log(const std::string& line) const;
    void reapFinished();

    AgentOptions options;
    DemoDesktopScene scene;
    AgentStats statistics;
    ViewFreeze viewFreeze;
    const DemoSession::Clock::time_point startTime;
    int listenSocket = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    // The running connections: added and reaped by the accept thread,
    // woken and joined by stop().
    std::mutex sessionsLock;
    std::list<Connection> sessions;
};

}  // namespace demoagent
