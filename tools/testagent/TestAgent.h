#pragma once

// A loopback listener that plays the agent for one client at a time. A test
// either accepts and scripts the connection on its own thread, or hands a
// script to start(), which accepts and runs it on the agent's thread; the
// agent thread is stopped and joined by finish() or the destructor.

#include "tools/testagent/AgentConnection.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testagent {

class TestAgent {
public:
    using Script = std::function<void(AgentConnection&)>;

    // Listens on 127.0.0.1 at an ephemeral port.
    TestAgent();
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    int port() const { return listenPort; }

    // Accepts one connection on the calling thread.
    AgentConnection accept(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Accepts one connection and runs the script on the agent thread; the
    // connection is closed when the script returns or throws.
    void start(Script script);
    // Waits for the script to end; returns "" or what went wrong.
    std::string finish();
    // Ends a running script at its next wait and closes its connection.
    void stop();

private:
    int listenSocket = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex errorLock;  // error is written by the agent thread, read by finish()
    std::string error;
    // The running script's socket, so that stop() can wake a blocked send;
    // cleared before the connection closes it.
    std::mutex socketLock;
    int activeSocket = -1;

    void setActiveSocket(int s);
};

}  // namespace testagent
