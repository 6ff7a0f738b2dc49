#pragma once

#include "tools/controller/RecordingWriter.h"
#include "tools/gateway/ServerTransport.h"
#include "tools/gateway/ViewerMessageFilter.h"
#include "tools/gateway/VncServerOpening.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What the forwarding has done so far (for the benchmark).
struct GatewayStatistics {
    std::uint64_t serverChunks = 0;  // reads from the server, each passed on at once
    std::uint64_t serverBytes = 0;
    // A chunk's time from the read's return to the end of its write, for
    // the chunks the viewer's socket took at once; the others had to wait
    // for the viewer to read (the server's stream waits there as well
    // without a gateway).
    std::uint64_t chunksTakenAtOnce = 0;
    double forwardSecondsTotal = 0;
    double forwardSecondsMax = 0;
    double cpuSeconds = 0;  // the gateway thread's own CPU time
};

struct GatewayOptions {
    // The viewer's protocol tag: KVX, or RFB for a viewer started with
    // its obfuscation off.
    std::string tag = "KVX";
    // Real encodings asked of the server in place of the viewer's (empty:
    // the viewer's own); the viewer's JPEG quality levels go along only
    // with keepJpeg.
    std::vector<std::int32_t> encodings;
    bool keepJpeg = true;
    // Records the session (from its opening) to this .as2 file; an existing
    // file is replaced only with overwriteRecording.
    std::optional<std::string> recordFile;
    bool overwriteRecording = false;
    int recordingCache = 0;
    // Told at once (on the gateway's thread) when the recording cannot be
    // made or a write ends it.
    std::function<void(const std::string& why)> onRecordingFailed;
    // How long the viewer has to connect and to finish its opening.
    std::chrono::milliseconds viewerTimeout{30000};
};

// Lets the viewer reach a standard VNC server whose opening has been run
// already (VncServerOpening): listens on a loopback port for exactly one
// connection of the same user, plays an agent's opening towards it (the
// tag, security None, the server's ServerInit), then copies the server's
// stream to the viewer untouched and the viewer's standard messages to the
// server (ViewerMessageFilter drops the private ones).
//
// One thread does all of it, waiting on both sockets at once; a TLS session
// is never used from two threads. close() stops it from any other thread.
class Gateway {
public:
    // Listens at once; throws std::system_error when it cannot.
    Gateway(std::unique_ptr<ServerTransport> server, VncOpeningResult opened, GatewayOptions options = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::uint16_t port() const { return listenPort; }

    void close();
    bool waitEnded(std::chrono::milliseconds timeout);
    // Why the session ended (empty while it runs).
    std::string endReason() const;
    GatewayStatistics statistics() const;
    // Whether the recording was made (false when asked for and not).
    bool recordingFailed() const { return recordFailed; }

    // The agent's side of the opening the viewer is given.
    static std::vector<std::uint8_t> viewerOpening(const std::string& tag, const VncServerInit& init);

private:
    void run();
    int acceptViewer();
    bool openViewer(int viewer);
    void forward(int viewer);
    void onPixelFormat(const PixelFormat& format);
    void record(const std::uint8_t* bytes, std::size_t n);
    // The recording could not be made or a write ended it: log and handler.
    void recordingFailedNow();
    void count(std::size_t bytes, std::optional<std::chrono::steady_clock::duration> forwarding);
    void end(const std::string& reason);

    std::unique_ptr<ServerTransport> server;
    VncOpeningResult opened;
    GatewayOptions options;
    int listenSocket = -1;
    std::uint16_t listenPort = 0;
    std::atomic<int> viewerSocket{-1};
    std::atomic<bool> closing{false};
    std::thread worker;

    ViewerMessageFilter viewerMessages;
    std::set<int> droppedTypes;
    std::optional<PixelFormat> viewerFormat;
    RecordingWriter writer;
    std::vector<std::uint8_t> recordingOpening;  // written first once the file opens
    std::vector<std::uint8_t> earlyServerBytes;  // the server's bytes before that
    std::atomic<bool> recordFailed{false};

    mutable std::mutex statisticsMutex;
    GatewayStatistics counted;

    mutable std::mutex endMutex;  // ended, reason
    std::condition_variable endSignal;
    bool ended = false;
    std::string reason;
};
