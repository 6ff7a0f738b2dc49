#pragma once

#include "tools/controller/RecordingWriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Stands between the viewer and the agent: listens on 127.0.0.1 (the connect
// request names this endpoint), connects to the agent when the viewer comes,
// and copies both directions. It follows the agent's side of the opening
// handshake (version, security type None, ServerInit) to keep the agent's handshake bytes, so
// that a recording started later can begin with them; from startRecording()
// on, every chunk the agent sends is written to the recording with the time
// it arrived, until stopRecording() or the end of the session.
class FramebufferRelay {
public:
    // Listens at once; throws std::system_error when it cannot.
    FramebufferRelay(std::string agentHost, std::uint16_t agentPort);
    ~FramebufferRelay();
    FramebufferRelay(const FramebufferRelay&) = delete;
    FramebufferRelay& operator=(const FramebufferRelay&) = delete;

    std::uint16_t port() const { return listenPort; }

    // Opens the file and starts recording; false when the file cannot be
    // created or the handshake is not complete yet.
    bool startRecording(const std::string& path, const RecordingWriter::Settings& settings);
    void stopRecording();
    bool recording() const { return writer.isOpen(); }
    // The desktop name the agent announced, once the handshake is through.
    std::optional<std::string> desktopName() const;

    // Ends the session: both connections close, threads are joined.
    void close();
    // Waits until the session has ended (either side closed) or the timeout passed.
    bool waitEnded(std::chrono::milliseconds timeout);

private:
    void acceptAndRun();
    void pumpAgentToViewer();
    void pumpViewerToAgent();
    // Follows the handshake on the bytes seen so far; true once complete.
    bool followHandshake();

    std::string agentHost;
    std::uint16_t agentPort;
    int listenSocket = -1;
    std::uint16_t listenPort = 0;
    std::atomic<int> viewerSocket{-1};
    std::atomic<int> agentSocket{-1};
    std::atomic<bool> closing{false};
    std::thread acceptor;
    std::thread upstream;

    mutable std::mutex handshakeMutex;  // the handshake state below
    std::vector<std::uint8_t> agentBytes;   // the agent's bytes while the handshake runs
    std::optional<std::size_t> handshakeLength;  // set once ServerInit has passed
    bool handshakeFailed = false;
    std::optional<std::string> name;

    RecordingWriter writer;
    std::mutex endMutex;  // ended, with endSignal
    std::condition_variable endSignal;
    bool ended = false;
};
