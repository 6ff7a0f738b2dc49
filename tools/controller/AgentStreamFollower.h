#pragma once

#include "rfb/RfbClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CacheManager;

// Reads the agent's side of a relayed connection with the project's own
// protocol client, one server message at a time, as the viewer reads it, so
// that it knows where each message ends. In particular it finds where each
// start-recording message (private 128, or the legacy type 6) ends: there
// the agent restarted its compression streams and the viewer emptied its
// cache, so a recording that begins there can be replayed from nothing.
// It keeps the agent's bytes from the oldest start nobody has claimed yet,
// so a recording that is opened a moment later misses nothing.
//
// The client runs on the follower's own thread and reads one end of a
// socket pair; that thread hands it the fed bytes just before each of its
// receives, so it always knows how many bytes the client has taken. What the
// client sends (update requests and the like) is read and dropped.
//
// The bytes are in the pixel format the viewer asked for: the relay reports
// each SetPixelFormat with the stream offset at which it passed, and the
// follower switches at the first message boundary at or after it (the
// viewer asks for a new format between updates, before requesting the next).
class AgentStreamFollower {
public:
    using Clock = std::chrono::steady_clock;  // the recorder's clock

    struct Chunk {
        std::uint64_t offset = 0;  // of its first byte in the agent's stream
        Clock::time_point arrived;
        std::vector<std::uint8_t> bytes;
    };
    // A place where a recording can begin, and the agent's bytes since then.
    struct RecordingStart {
        std::uint64_t offset = 0;  // the first byte after the start-recording message
        int width = 0;             // the framebuffer there
        int height = 0;
        PixelFormat format;
        std::vector<Chunk> since;  // from `offset` on; the first one cut to begin there
    };

    AgentStreamFollower();
    // Ends the thread.
    ~AgentStreamFollower();
    AgentStreamFollower(const AgentStreamFollower&) = delete;
    AgentStreamFollower& operator=(const AgentStreamFollower&) = delete;

    // The agent's bytes in order, from the first byte of the connection.
    void feed(const std::uint8_t* bytes, std::size_t n, Clock::time_point arrived);
    // The viewer asked for this pixel format when `offset` bytes of the
    // agent's stream had been relayed.
    void pixelFormatFrom(std::uint64_t offset, const PixelFormat& format);
    // The stream cannot be followed any more (e.g. the viewer's side could
    // not be read); no start is found from now on.
    void lose(const std::string& why);
    // The agent's stream has ended: the client reads every byte fed, then
    // meets the end, and the follower stops with the reason "the agent's
    // stream has ended" (or why the last bytes made no sense).
    void finish();

    // Waits up to timeout until a start is there that nobody has claimed;
    // false when there is none in time or the follower lost the stream
    // (failure() says why).
    bool waitForRecordingStart(std::chrono::milliseconds timeout);
    // Claims the oldest start nobody has claimed, with the bytes since.
    std::optional<RecordingStart> claimRecordingStart();
    std::string failure() const;

    // Stops following; the thread ends.
    void close();

private:
    struct FoundStart {
        std::uint64_t offset = 0;
        int width = 0, height = 0;
        PixelFormat format;
        std::chrono::steady_clock::time_point found;
    };
    struct PendingFormat {
        std::uint64_t offset = 0;
        PixelFormat format;
    };

    void run();
    bool setUpClient();
    // Before each receive of the client: hands it the next fed bytes.
    void supplyClient();
    // Bytes the client has taken from the stream and handled.
    std::uint64_t consumedOffset() const;
    void applyFormatsUpTo(std::uint64_t boundary);  // with the lock
    void forgetBefore(std::uint64_t boundary);  // with the lock
    void fail(const std::string& why);          // with the lock

    static void onStartRecording(RfbClient* client);
    static void onRecordPlay(RfbClient* client);

    RfbClient* client = nullptr;  // the follower thread's
    ExtensionSettings extension;
    std::shared_ptr<CacheManager> cache;
    struct CacheEvents;
    std::shared_ptr<CacheEvents> cacheEvents;
    int clientEnd = -1;
    int feedEnd = -1;
    bool startSeen = false;  // set while the client handles a start-recording message

    mutable std::mutex mutex;  // everything below
    std::condition_variable changed;
    std::deque<Chunk> chunks;  // from the oldest byte still needed to the newest fed
    std::uint64_t fed = 0;
    std::uint64_t handed = 0;  // bytes given to the client's socket
    std::uint64_t messageStart = 0;  // where the message the client reads now begins
    std::deque<PendingFormat> formats;
    std::deque<FoundStart> starts;  // found, not claimed yet
    bool closing = false;
    bool finished = false;  // no more bytes are fed
    bool lost = false;
    std::string why;

    std::thread thread;
};
