#include "tools/controller/AgentStreamFollower.h"

#include "cache/CacheManager.h"
#include "logging/Logger.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

const std::string channel = "AgentStreamFollower";
// A start that no recording claims within this time is given up, so its
// bytes are not kept for ever.
constexpr auto unclaimedStartLifetime = std::chrono::seconds(10);

AgentStreamFollower* followerOf(RfbClient* client) {
    return static_cast<AgentStreamFollower*>(findData(client, viewerTag));
}
CacheManager* cacheOf(RfbClient* client) { return static_cast<CacheManager*>(client->extension->cacheUser); }

}  // namespace

// The cache manager's news, as the viewer takes it: the end of a replay
// ends the client's reading from the cache; a full store asks for
// evictions at the end of the update.
struct AgentStreamFollower::CacheEvents : CacheManagerListener {
    explicit CacheEvents(ExtensionSettings& e) : extension(e) {}
    void onCacheReplayEnd() override { extension.replaying = false; }
    void onCacheOverLimit() override { extension.sendEvictions = true; }
    ExtensionSettings& extension;
};

AgentStreamFollower::AgentStreamFollower()
    : cache(std::make_shared<CacheManager>()), cacheEvents(std::make_shared<CacheEvents>(extension)) {
    // The follower must hold every entry the viewer may replay. Keeping more
    // than the viewer (which evicts under its own limit) is harmless: an
    // evicted uid is not replayed until the agent stores it again, and
    // storing replaces.
    cache->setLimit(0xFFFF);
    cache->setListener(cacheEvents);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    clientEnd = pair[0];
    feedEnd = pair[1];
    thread = std::thread(&AgentStreamFollower::run, this);
}

AgentStreamFollower::~AgentStreamFollower() {
    close();
    ::close(feedEnd);
}

void AgentStreamFollower::close() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

// ---- Any thread ----------------------------------------------------------

void AgentStreamFollower::feed(const std::uint8_t* bytes, std::size_t n, Clock::time_point arrived) {
    if (n == 0) return;
    {
        std::lock_guard lock(mutex);
        if (!lost && !closing) chunks.push_back({fed, arrived, std::vector<std::uint8_t>(bytes, bytes + n)});
        fed += n;
    }
    changed.notify_all();
}

void AgentStreamFollower::pixelFormatFrom(std::uint64_t offset, const PixelFormat& format) {
    std::lock_guard lock(mutex);
    formats.push_back({offset, format});
}

void AgentStreamFollower::lose(const std::string& reason) {
    {
        std::lock_guard lock(mutex);
        if (!lost) fail(reason);
    }
    changed.notify_all();
}

void AgentStreamFollower::finish() {
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_all();
}

bool AgentStreamFollower::waitForRecordingStart(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [this] { return !starts.empty() || lost || closing; });
    return !starts.empty();
}

std::optional<AgentStreamFollower::RecordingStart> AgentStreamFollower::claimRecordingStart() {
    std::lock_guard lock(mutex);
    if (starts.empty()) return std::nullopt;
    const FoundStart found = starts.front();
    starts.pop_front();
    RecordingStart start{found.offset, found.width, found.height, found.format, {}};
    for (const Chunk& chunk : chunks) {
        const std::uint64_t end = chunk.offset + chunk.bytes.size();
        if (end <= found.offset) continue;
        Chunk copy = chunk;
        if (chunk.offset < found.offset) {
            copy.bytes.erase(copy.bytes.begin(), copy.bytes.begin() + static_cast<std::ptrdiff_t>(found.offset - chunk.offset));
            copy.offset = found.offset;
        }
        start.since.push_back(std::move(copy));
    }
    return start;
}

std::string AgentStreamFollower::failure() const {
    std::lock_guard lock(mutex);
    return why;
}

void AgentStreamFollower::fail(const std::string& reason) {
    lost = true;
    why = reason;
    chunks.clear();
    starts.clear();
    formats.clear();
    logError(channel, "recordings cannot start: " + reason);
}

// ---- The follower's thread ---------------------------------------------------

bool AgentStreamFollower::setUpClient() {
    client = createClient(8, 4);
    if (!client) return false;
    client->socket = clientEnd;
    client->remoteCursor = true;
    client->acceptsNewFrameBufferSize = true;
    client->extension = &extension;
    extension.monitorCount = 1;
    extension.drawBeginArgument = true;
    extension.captureSink = [](void* user, const std::uint8_t* bytes, std::size_t n) {
        static_cast<CacheManager*>(user)->capture(bytes, n);
    };
    extension.captureUser = cache.get();
    extension.cacheSource = [](void* user, std::uint8_t* destination, std::size_t n) {
        return static_cast<CacheManager*>(user)->readPacket(destination, n);
    };
    extension.cacheUser = cache.get();

    // Only what the stream's framing depends on: the start-recording
    // message, the cache, and the hand-over before every receive.
    ViewerNotifications& n = client->viewer;
    n.onStartRecording = onStartRecording;
    n.onRecordPlay = onRecordPlay;
    n.clearCache = [](RfbClient* c) { cacheOf(c)->clearEntries(); };
    n.takeEvictedEntries = [](RfbClient* c) { return cacheOf(c)->evictEntries(); };
    n.openCacheEntry = [](RfbClient* c, std::uint32_t uid) { cacheOf(c)->openEntry(uid); };
    n.cacheEntryOpen = [](RfbClient* c) { return cacheOf(c)->entryOpen(); };
    n.commitCacheEntry = [](RfbClient* c) { cacheOf(c)->commitEntry(); };
    n.setCacheReplayUid = [](RfbClient* c, std::uint32_t uid) { cacheOf(c)->setReplayUid(uid); };
    n.cacheReplayPending = [](RfbClient* c) { return cacheOf(c)->replayUid() != 0; };
    attachData(client, viewerTag, this);
    return true;
}

void AgentStreamFollower::run() {
    std::string ended;
    if (!setUpClient()) {
        ::close(clientEnd);
        ended = "the protocol client cannot be created";
    } else if (!negotiateProtocol(client)) {
        ended = "the agent's handshake cannot be followed";
    } else {
        client->width = client->serverInitMessage.framebufferWidth;
        client->height = client->serverInitMessage.framebufferHeight;
        // The agent's own format until the viewer asks for one (the viewer
        // does before its first update request, so an agent format the
        // client cannot hold is never used for pixels).
        const std::uint8_t bits = client->serverInitMessage.format.bitsPerPixel;
        if (bits == 8 || bits == 16 || bits == 32) client->pixelFormat = client->serverInitMessage.format;
        if (client->width > maxFrameBufferSide || client->height > maxFrameBufferSide ||
            !client->callbacks.allocateFrameBuffer(client)) {
            ended = "no framebuffer for the agent's screen";
        } else {
            for (;;) {
                const std::uint64_t boundary = consumedOffset();
                {
                    std::lock_guard lock(mutex);
                    messageStart = boundary;
                    applyFormatsUpTo(boundary);
                    forgetBefore(boundary);
                }
                startSeen = false;
                if (!processServerMessage(client)) break;
                if (startSeen) {
                    const std::uint64_t end = consumedOffset();
                    std::lock_guard lock(mutex);
                    starts.push_back(
                        {end, client->width, client->height, client->pixelFormat, std::chrono::steady_clock::now()});
                    changed.notify_all();
                }
            }
            ended = "a message of the agent could not be read";
        }
    }
    if (client) destroyClient(client);
    client = nullptr;
    {
        std::lock_guard lock(mutex);
        // The client only stops on its own when the stream made no sense to
        // it, or ended after its last whole message; otherwise the relay
        // closed the follower.
        if (!closing && !lost && !(finished && messageStart == fed)) fail(ended);
        if (!lost) {
            lost = true;
            if (why.empty()) why = "the agent's stream has ended";
        }
    }
    changed.notify_all();
}

std::uint64_t AgentStreamFollower::consumedOffset() const {
    int unread = 0;
    if (::ioctl(clientEnd, FIONREAD, &unread) != 0) unread = 0;
    std::lock_guard lock(mutex);
    return handed - static_cast<std::uint64_t>(unread) - client->buffered;
}

void AgentStreamFollower::applyFormatsUpTo(std::uint64_t boundary) {
    std::optional<PixelFormat> next;
    while (!formats.empty() && formats.front().offset <= boundary) {
        next = formats.front().format;
        formats.pop_front();
    }
    if (!next) return;
    client->pixelFormat = *next;
    client->callbacks.allocateFrameBuffer(client);
}

void AgentStreamFollower::forgetBefore(std::uint64_t boundary) {
    const auto now = std::chrono::steady_clock::now();
    while (!starts.empty() && now - starts.front().found > unclaimedStartLifetime) {
        logWarning(channel, "a recording start was not claimed in time: its bytes are not kept any more");
        starts.pop_front();
    }
    const std::uint64_t keepFrom = starts.empty() ? boundary : std::min(boundary, starts.front().offset);
    while (!chunks.empty() && chunks.front().offset + chunks.front().bytes.size() <= keepFrom) chunks.pop_front();
}

void AgentStreamFollower::supplyClient() {
    // What the client sent is of no use.
    std::uint8_t sink[4096];
    while (::recv(feedEnd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    int unread = 0;
    if (::ioctl(clientEnd, FIONREAD, &unread) == 0 && unread > 0) return;

    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return closing || lost || handed < fed || finished; });
    if (closing || lost || chunks.empty() || handed == fed) {
        // The client's next receive finds the end of the stream.
        ::shutdown(feedEnd, SHUT_WR);
        return;
    }
    // The client waited for the first byte of a message: a pixel format the
    // viewer asked for while it waited applies to that message already (the
    // agent sent it only after the request).
    if (client->buffered == 0 && handed == messageStart) applyFormatsUpTo(messageStart);
    // The chunk that holds the next byte: chunks are in offset order.
    const auto next = std::upper_bound(chunks.begin(), chunks.end(), handed,
                                       [](std::uint64_t at, const Chunk& c) { return at < c.offset; }) -
                      1;
    const std::size_t from = static_cast<std::size_t>(handed - next->offset);
    const ssize_t sent = ::send(feedEnd, next->bytes.data() + from, next->bytes.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0)
        handed += static_cast<std::uint64_t>(sent);
    else
        ::shutdown(feedEnd, SHUT_WR);
}

void AgentStreamFollower::onStartRecording(RfbClient* client) {
    AgentStreamFollower* self = followerOf(client);
    self->startSeen = true;
    // As the viewer does: a recording begins with an empty cache.
    self->cache->clearEntries();
}

void AgentStreamFollower::onRecordPlay(RfbClient* client) { followerOf(client)->supplyClient(); }
