#pragma once

// One viewer connection of the demo agent: the handshake (the private KVX
// variant or standard RFB 3.8), the client's messages, and the updates:
// CopyRect for moved windows, cache markers for content that repeats, and
// the changed regions in the encoding the client prefers. Updates are sent
// only when the client has asked for one; an incremental request waits for
// the next animation frame.

#include "tools/demoagent/DemoDesktopScene.h"
#include "tools/demoagent/UpdateEncoder.h"
#include "tools/testagent/AgentConnection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace demoagent {

struct AgentOptions {
    int width = 1280;
    int height = 800;
    double framesPerSecond = 10.0;
    bool rfb = false;  // standard RFB 3.8: no private messages, no cache markers
    std::string name = "opagent demo desktop";
    int maxConnections = 4;
    // Served instead of the viewer's first choice when the viewer lists it.
    std::optional<std::int32_t> preferredEncoding;
    // Every update carries the whole screen with a new picture, sent as soon
    // as the viewer asks (the frame rate then only spaces the pictures in
    // time): what a whole-path benchmark needs. The pictures are a short
    // cycle encoded once per connection, so the viewer, not the agent's
    // encoder, sets the pace.
    bool fullScreenScene = false;
    // Receives one line per connection event; empty: standard error.
    std::function<void(const std::string&)> log;
    // What the customer's side announces it can do (private variant only):
    // handshaking, recording from the beginning, Unicode keyboard, Unicode
    // clipboard.
    std::array<std::uint8_t, 4> capabilities{1, 1, 1, 1};
    // Receives each key event and clipboard text a viewer sends, on the
    // session's thread.
    std::function<void(const testagent::ClientMessage&)> onInput;
    // Text for the viewers' clipboards (see ClipboardOutbox); may be empty.
    std::shared_ptr<class ClipboardOutbox> clipboard;
};

// Clipboard text the agent's side puts up: every session sends each new
// text once, as ServerCutText.
class ClipboardOutbox {
public:
    void put(std::string text) {
        std::lock_guard<std::mutex> lock(textLock);
        current = std::move(text);
        ++generation;
    }
    // The text when it is newer than `seen`, which is then brought up to date.
    std::optional<std::string> takeNewer(std::uint64_t& seen) const {
        std::lock_guard<std::mutex> lock(textLock);
        if (seen == generation) return std::nullopt;
        seen = generation;
        return current;
    }

private:
    mutable std::mutex textLock;  // current and generation: put by a test, read by the sessions
    std::string current;
    std::uint64_t generation = 0;
};

// Counters over all connections of an agent.
struct AgentStats {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> updates{0};
    std::atomic<std::uint64_t> rectangles{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> copyRects{0};
    std::atomic<std::uint64_t> cacheEntries{0};   // begin markers sent
    std::atomic<std::uint64_t> cacheReplays{0};   // replay markers sent
    std::atomic<std::uint64_t> evictedUids{0};    // uids the viewers reported
    std::atomic<std::uint64_t> recordStarts{0};
    std::atomic<std::uint64_t> controlAnswers{0};  // 132 and 133 sent
};

// Lets a test stop the animation and read what the agent believes the viewer
// shows: once frozen, sessions send no more updates and publish their view.
class ViewFreeze {
public:
    void freeze() { frozen = true; }
    bool isFrozen() const { return frozen.load(); }
    void publish(const Frame& view) {
        std::lock_guard<std::mutex> lock(viewLock);
        published = view;
    }
    // The view of the last session that saw the freeze.
    std::optional<Frame> view() const {
        std::lock_guard<std::mutex> lock(viewLock);
        return published;
    }

private:
    std::atomic<bool> frozen{false};
    mutable std::mutex viewLock;  // published: written by session threads, read by the test
    std::optional<Frame> published;
};

class DemoSession {
public:
    using Clock = std::chrono::steady_clock;

    DemoSession(testagent::AgentConnection& connection, const DemoDesktopScene& scene, const AgentOptions& options,
                AgentStats& stats, const std::atomic<bool>& stop, Clock::time_point start, ViewFreeze& freeze);

    // Serves the connection until the client leaves or stop is set; throws
    // testagent::AgentError when the client misbehaves or goes away.
    void run();

private:
    struct CacheEntry {
        std::uint32_t uid = 0;
        int rectangles = 0;
        bool firstIsTight = false;
    };

    void handshake();
    void handshakeRfb();
    void sendGreeting();
    void handle(const testagent::ClientMessage& m);
    void handlePrivate(const testagent::ClientMessage& m);
    void startRecording();
    void forgetCache();
    void forgetUid(std::uint32_t uid);
    bool readable(int timeoutMs) const;
    long frameIndex(Clock::time_point now) const;
    void sendUpdate(long frame);
    void sendCyclePicture();
    void prepareCycle();
    void renderCyclePicture(int index, Frame& out) const;
    // The cursor shape, once per pixel format, when the client draws it.
    int appendCursor(encoders::Bytes& out);
    int sendMoves(const std::vector<SceneRect>& windows, encoders::Bytes& out);
    int sendSpinner(double seconds, encoders::Bytes& out);
    std::vector<SceneRect> dirtyRects(const SceneRect& area) const;
    void copyToView(const SceneRect& r);
    bool viewMatches(const SceneRect& r) const;

    testagent::AgentConnection& connection;
    const DemoDesktopScene& scene;
    const AgentOptions& options;
    AgentStats& stats;
    const std::atomic<bool>& stop;
    const Clock::time_point start;
    ViewFreeze& freeze;
    bool viewPublished = false;

    UpdateEncoder encoder;
    bool rfbMode;
    bool cacheActive = false;
    bool encodingsSeen = false;

    // The pending request: the union of the areas asked for since the last update.
    bool requested = false;
    bool fullRequested = false;
    SceneRect requestArea;

    Frame frame;       // the desktop at the frame being sent
    Frame clientView;  // what the client shows, as far as this agent knows
    bool clientViewValid = false;
    long lastSentFrame = -1;
    std::vector<SceneRect> lastWindows;
    std::string typed;
    bool typedChanged = false;
    std::uint64_t clipboardSeen = 0;
    bool cursorSent = false;

    // The full-screen scene: the encoded updates of the cycle's pictures
    // (see prepareCycle), the next one to send and the picture last sent.
    struct EncodedUpdate {
        int rectangles = 0;
        encoders::Bytes body;
    };
    std::vector<EncodedUpdate> cycle;
    std::size_t cycleNext = 0;
    int cyclePictureShown = -1;

    // Content the viewer holds in its cache, by content hash, and back.
    std::unordered_map<std::uint64_t, CacheEntry> cacheByContent;
    std::unordered_map<std::uint32_t, std::uint64_t> contentByUid;
    std::uint32_t nextUid = 1;
};

// The number of different pictures of the full-screen scene.
inline constexpr int fullScreenCycleLength = 8;

// Splits a set of tile-aligned dirty tiles into few rectangles: runs along
// each tile row, then runs of equal width stacked over the rows. Exposed
// for tests; dirty holds one flag per tile, row by row.
std::vector<SceneRect> mergeTiles(const std::vector<bool>& dirty, int tilesWide, int tilesHigh, int tileSize,
                                  const SceneRect& area);

}  // namespace demoagent
