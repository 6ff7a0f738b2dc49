#pragma once

#include "tools/controller/AgentStreamFollower.h"
#include "tools/controller/ClientMessageFramer.h"
#include "tools/controller/RecordingWriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Stands between the viewer and the agent: listens on 127.0.0.1 (the connect
// request names this endpoint), connects to the agent when the viewer comes,
// and copies both directions. It keeps the agent's side of the opening
// handshake (version, security type None, ServerInit), so that a recording
// can begin with it, and follows the agent's messages (AgentStreamFollower,
// told the viewer's pixel formats by a ClientMessageFramer) to know where
// each start-recording message of the agent ends.
//
// A recording begins right after that message, where the agent restarted
// its compression: startRecording(), called when the viewer reports the
// start (its code 51, a moment later), writes the handshake and every chunk
// since then, and from then on each chunk the agent sends, with the time it
// arrived, until stopRecording() or the end of the session.
class FramebufferRelay {
public:
    // Listens at once; throws std::system_error when it cannot.
    FramebufferRelay(std::string agentHost, std::uint16_t agentPort);
    ~FramebufferRelay();
    FramebufferRelay(const FramebufferRelay&) = delete;
    FramebufferRelay& operator=(const FramebufferRelay&) = delete;

    std::uint16_t port() const { return listenPort; }

    // Opens the file and records from the agent's latest start-recording
    // message nobody has recorded from yet (waiting up to startWait for it
    // to be found); false when the file cannot be created (an existing one
    // is replaced only with overwrite), the handshake is not complete, or no
    // start-recording message came. The colour in the header follows the
    // pixel format the viewer used there.
    bool startRecording(const std::string& path, RecordingWriter::Settings settings, bool overwrite = false);
    void stopRecording();
    bool recording() const { return writer.isOpen(); }
    // Why the last recording could not start or ended early; empty when none.
    std::string recordingFailure() const { return writer.failure(); }
    // Called (on the relay's thread) when a write fails and the recording
    // ends with it; set before the session starts.
    void onRecordingFailed(std::function<void(const std::string& why)> handler) { failureHandler = std::move(handler); }
    // The desktop name the agent announced, once the handshake is through.
    std::optional<std::string> desktopName() const;

    // Ends the session: both connections close, threads are joined.
    void close();

    // How long startRecording() waits for the start-recording message to be
    // found (the viewer reports it only after reading it, so it is there
    // already, at most behind some messages still to be read).
    static constexpr std::chrono::milliseconds startWait{5000};
    // Waits until the session has ended (either side closed) or the timeout passed.
    bool waitEnded(std::chrono::milliseconds timeout);

private:
    void acceptAndRun();
    void pumpAgentToViewer();
    void pumpViewerToAgent();
    // Follows the handshake on the bytes seen so far; true once complete.
    bool followHandshake();
    // A write failed and ended the recording: the log and the handler hear why.
    void reportRecordingFailure();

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

    AgentStreamFollower follower;
    ClientMessageFramer viewerMessages;  // the viewer-to-agent thread's
    // The agent's stream in order: what the follower is fed, the bytes
    // relayed so far and what goes into the recording.
    std::mutex streamMutex;
    std::atomic<std::uint64_t> relayed{0};
    RecordingWriter writer;
    std::function<void(const std::string&)> failureHandler;
    std::mutex endMutex;  // ended, with endSignal
    std::condition_variable endSignal;
    bool ended = false;
};
