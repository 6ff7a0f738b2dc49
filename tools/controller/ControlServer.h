#pragma once

#include "control/IPCReader.h"
#include "control/IPCSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// How the controlling side answers the viewer's recording start (code 51).
enum class RecordReply {
    success,  // code 3: the recording file is open
    failure,  // code 16 with the byte 1: the file cannot be opened
    none,     // no answer; the viewer's session waits
};

struct ControlServerOptions {
    std::uint16_t port = 0;       // 0: an ephemeral port
    bool answerReady = true;      // answer code 50 with code 2
    RecordReply recordReply = RecordReply::success;
};

// The listening side of the control channel, on the loopback interface only.
// It accepts one viewer, reads the viewer's messages on a thread of its own,
// answers the ready-for-update and recording-start messages as configured,
// keeps every message it received, and lets its owner send requests and wait
// for a given message. Tests use it as the controlling application; the
// opcontrol program is built on it.
class ControlServer {
public:
    // Listens at once; throws boost::system::system_error when it cannot.
    explicit ControlServer(ControlServerOptions options = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const { return listenPort; }

    // Called with one line for every message received ("<- ...") or sent
    // ("-> ...") and for the end of the connection ("end: ..."); calls never
    // overlap. Set it before acceptViewer.
    void setObserver(std::function<void(const std::string&)> observer);

    // Makes the viewer's recording start (51) be answered by what start
    // returns (true: 3, false: 16 with the byte 1) instead of the configured
    // reply, and its recording stop (52) call stop. Both run on the reading
    // thread. Set them before acceptViewer.
    void setRecordingHandlers(std::function<bool()> start, std::function<void()> stop);

    // Waits for the viewer's connection and starts reading from it. False
    // when the timeout passes or giveUp (asked every 50 ms) returns true.
    // Only the first connection is taken; the listener closes then.
    bool acceptViewer(std::chrono::milliseconds timeout, const std::function<bool()>& giveUp = {});

    // Sends a request; false when it cannot be written.
    bool send(const IPCMsg& msg);

    // The next message with this code, searching the messages received since
    // the one the previous successful wait returned. Nothing when the timeout
    // passes or the connection ends first.
    std::optional<IPCFrame> waitFor(std::uint16_t code, std::chrono::milliseconds timeout);

    // Waits until the viewer's side of the connection has ended; false on
    // timeout.
    bool waitForEnd(std::chrono::milliseconds timeout);

    bool connected() const;
    bool ended() const;
    // Why the connection ended: "closed by the viewer", "unknown message
    // code N", "closed by the controller"; empty while it runs.
    std::string endReason() const;
    std::vector<IPCFrame> received() const;

    // Ends the connection and the reading thread; idempotent.
    void close();

private:
    void readLoop();
    void report(const std::string& line);
    void autoReply(std::uint16_t code);
    void finish(std::string reason);

    const ControlServerOptions options;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t listenPort = 0;
    IPCSocket socket;
    std::thread reader;
    std::mutex joinMutex;  // close may come from several threads; join once

    std::mutex observerMutex;  // observer calls never overlap
    std::function<void(const std::string&)> observer;
    std::function<bool()> recordStart;  // set before the reader starts
    std::function<void()> recordStop;

    mutable std::mutex stateMutex;  // everything below
    std::condition_variable changed;
    std::vector<IPCFrame> history;
    std::size_t waitCursor = 0;
    bool isConnected = false;
    bool hasEnded = false;
    bool closing = false;
    std::string reason;
};

// The name tests use for the controlling side they drive.
using TestController = ControlServer;
