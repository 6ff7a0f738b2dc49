#pragma once

#include "Player/PacingClock.h"
#include "Player/RecordingReader.h"
#include "Player/net/TcpServerConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Player/PlaybackViewer.h"

struct PlayerOptions {
    // The loopback ports the in-process viewer connects to.
    std::uint16_t controlPort = 36000;
    std::uint16_t framebufferPort = 37000;
    std::shared_ptr<PacingClock> clock;  // empty: the steady clock
    // How long the viewer has to connect both channels.
    std::chrono::milliseconds handshakeTimeout{10000};
    // The pause after the last record before the playback thread ends.
    std::chrono::milliseconds endOfRecordingWait{3000};
    // How long the viewer has, at the end of the recording, to read what it
    // was sent before both connections are closed.
    std::chrono::milliseconds finishReadingTimeout{5000};
};

// Replays a recording into a viewer that runs in this process. The player is
// both of the viewer's peers on the loopback interface: the controlling
// application (control channel) and the framebuffer server, which sends the
// recorded server-to-client bytes, one record per play request of the viewer,
// at the recorded pace. Everything else the viewer sends is read and dropped.
//
// Threads, each owned and joined by stop(): the two listening threads of the
// loopback servers (their handlers run there), the viewer's control thread,
// the control reader, the framebuffer drain and the playback thread. The
// caller's thread runs start() and then the viewer's window loop.
class Player {
public:
    struct PlaybackTime {
        std::int64_t elapsedMs = 0;
        std::int64_t totalMs = 0;
    };

    Player(std::string fileName, ViewerFactory viewerFactory, PlayerOptions options = {});
    // Calls stop(). A subclass whose hooks the threads may call must call
    // stop() in its own destructor.
    virtual ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays the recording: true once the viewer's window loop ended, or at
    // once when the viewer could not be connected; false when no usable
    // recording could be opened or something threw.
    virtual bool start();

    // Hooks for a front end.
    virtual bool isExternal() { return false; }
    virtual bool isHidden() { return false; }
    // Asks the user for another file (setFileName); false when there is no
    // chooser or nothing was chosen.
    virtual bool chooseFile() { return false; }
    virtual bool prepareExternal() { return true; }
    virtual void onViewerReady() {}
    virtual void onIdle() {}
    virtual void onProgress(std::int64_t /*elapsedMs*/, bool /*end*/) {}

    // Closes both connections and the file; safe from any thread, any time.
    void closeAll();
    // Ends playback and joins every thread; idempotent.
    void stop();

    // How far the playback has come and how long the recording is, for the
    // window title.
    PlaybackTime playbackTime() const { return {reader.elapsedMs(), reader.totalMs()}; }
    // Why the recording was not played, in words for the user; empty when it
    // was.
    std::string failure() const;
    std::shared_ptr<PlaybackViewer> getViewer() const;
    const RecordingReader& recording() const { return reader; }

protected:
    void setFileName(std::string fileName) { reader.setFileName(std::move(fileName)); }

private:
    void onControlListening(const orvel::NetworkAddress& address);
    void onControlAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error);
    void onLocalListening(const orvel::NetworkAddress& address);
    void onLocalAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error);
    void runViewer(std::uint16_t controlPort);
    void controlReaderLoop();
    void localDrainLoop();
    void playbackLoop();
    // Starts a worker unless the player is stopping.
    void startWorker(std::thread& slot, void (Player::*loop)());
    void settleReady(bool ready, const std::string& why = {});
    bool sendControl(const std::vector<std::uint8_t>& bytes, std::uint16_t code);
    TcpServerConnection* local() const;

    const ViewerFactory viewerFactory;
    const PlayerOptions options;
    std::shared_ptr<PacingClock> clock;
    RecordingReader reader;

    // The control connection exists from start() on; the framebuffer
    // connection is made by the control listener's handler.
    std::unique_ptr<TcpServerConnection> signalingConnection;
    mutable std::mutex connectionsMutex;  // localConnection's creation vs. its users
    std::unique_ptr<TcpServerConnection> localConnection;

    mutable std::mutex viewerMutex;  // viewer, written by the viewer's thread
    std::shared_ptr<PlaybackViewer> viewer;

    mutable std::mutex readyMutex;  // one answer of the handshake, failureText
    bool readySettled = false;
    std::promise<bool> readyPromise;
    std::string failureText;

    std::mutex mutex;  // nextRecordRequested, framebufferEnded, stopping, starting and joining the workers
    std::condition_variable wake;
    bool nextRecordRequested = false;
    bool framebufferEnded = false;  // the viewer closed its side of the stream
    bool stopping = false;
    bool stopped = false;
    std::thread viewerThread;
    std::thread controlReaderThread;
    std::thread localDrainThread;
    std::thread playbackThread;
};
