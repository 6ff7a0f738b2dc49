#pragma once

// The remote framebuffer protocol client: one RfbClient record per connection
// to the agent, free functions that take it first, function-pointer callbacks
// and a list of tagged client data. Every multi-byte field of the protocol is
// big-endian on the wire and kept in host order here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rfb/SessionEnd.h"

struct RfbClient;
struct DecoderState;

// The pixel layout of RFC 6143 (16 bytes, maxima in host order).
struct PixelFormat {
    std::uint8_t bitsPerPixel = 0;
    std::uint8_t depth = 0;
    std::uint8_t bigEndian = 0;
    std::uint8_t trueColour = 0;
    std::uint16_t redMax = 0;
    std::uint16_t greenMax = 0;
    std::uint16_t blueMax = 0;
    std::uint8_t redShift = 0;
    std::uint8_t greenShift = 0;
    std::uint8_t blueShift = 0;
    std::uint8_t padding[3] = {0, 0, 0};
};
static_assert(sizeof(PixelFormat) == 16);

// ServerInit as received (24 bytes before the name), converted to host order.
struct ServerInitMessage {
    std::uint16_t framebufferWidth = 0;
    std::uint16_t framebufferHeight = 0;
    PixelFormat format;
    std::uint32_t nameLength = 0;
};
static_assert(sizeof(ServerInitMessage) == 24);

// The customer's capabilities, filled by private message 134.
struct Capabilities {
    std::uint8_t handshaking = 0;
    std::uint8_t recordFromBeginning = 0;
    std::uint8_t unicodeKeyboard = 0;
    std::uint8_t unicodeClipboard = 0;
};
static_assert(sizeof(Capabilities) == 4);

// Receives each piece of server bytes while an update fragment is captured.
using CaptureSink = void (*)(void* user, const std::uint8_t* bytes, std::size_t length);
// Delivers the next captured packet into destination (at most length bytes);
// returns the byte count or a negative value on failure.
using CacheSource = int (*)(void* user, std::uint8_t* destination, std::size_t length);

// The viewer's record of private-protocol settings and per-update flags. The
// flags that other threads set between updates (a colour change, a full
// cache) are atomic; the session thread reads them at the end of an update.
struct ExtensionSettings {
    // Written by the session thread, read by the threads that send commands
    // (monitor switching, recording requests).
    std::atomic<std::uint32_t> desktopWinlogon{0};
    std::atomic<std::uint32_t> monitorCount{1};
    std::atomic<std::int32_t> serverMajor{0};
    std::atomic<std::int32_t> serverMinor{0};
    std::array<std::uint8_t, 4> osVersion{};  // [0] platform, [1] major, [2] minor, [3] product

    std::atomic<bool> formatPending{false};
    std::atomic<bool> resizedInUpdate{false};
    std::atomic<bool> sendEvictions{false};
    std::atomic<std::int32_t> sampleBits{8};
    std::atomic<std::int32_t> sampleCount{3};
    std::atomic<std::int32_t> pixelBytes{4};

    bool cacheEnabled = false;
    bool doubleEncoder = false;

    bool capturing = false;
    CaptureSink captureSink = nullptr;
    void* captureUser = nullptr;

    bool replaying = false;
    CacheSource cacheSource = nullptr;
    void* cacheUser = nullptr;

    bool captureSuppressed = false;
    bool directDraw = false;
    bool drawBeginArgument = true;
    bool inUpdate = false;

    bool obf = false;
};

// Credentials asked for by the Diffie-Hellman logon type.
struct UserCredential {
    std::string userName;
    std::string password;
};

// Callbacks through which results leave the client. createClient installs the
// defaults; a null pointer means "not installed" and the call is skipped.
struct RfbCallbacks {
    bool (*allocateFrameBuffer)(RfbClient* client) = nullptr;
    void (*regionUpdated)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    bool (*cursorPosition)(RfbClient* client, int x, int y) = nullptr;
    void (*cursorShape)(RfbClient* client, int xhot, int yhot, int w, int h, int bytesPerPixel) = nullptr;
    void (*serverCutText)(RfbClient* client, const char* text, std::size_t length) = nullptr;
    void (*keyboardLedState)(RfbClient* client, int state, int reserved) = nullptr;
    void (*bell)(RfbClient* client) = nullptr;
    // value is the text length, or one of the commands textChatOpen/Close/Finished
    // with a null text.
    void (*textChat)(RfbClient* client, std::uint32_t value, const char* text) = nullptr;
    void (*softCursorLock)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    void (*softCursorUnlock)(RfbClient* client) = nullptr;
    void (*copyRectangle)(RfbClient* client, int srcX, int srcY, int w, int h, int dstX, int dstY) = nullptr;
    void (*fillRectangle)(RfbClient* client, int x, int y, int w, int h, std::uint32_t pixel) = nullptr;
    // data holds h rows of w pixels in the client's pixel format, packed.
    void (*putBitmap)(RfbClient* client, const std::uint8_t* data, int x, int y, int w, int h) = nullptr;
    void (*updateFinished)(RfbClient* client) = nullptr;
    void (*xvp)(RfbClient* client, std::uint8_t version, std::uint8_t code) = nullptr;
    // Returns a password or false when there is none.
    bool (*passwordProvider)(RfbClient* client, std::string& password) = nullptr;
    bool (*credentialProvider)(RfbClient* client, UserCredential& credential) = nullptr;
};

inline constexpr std::uint32_t textChatOpen = 0xFFFFFFFF;
inline constexpr std::uint32_t textChatClose = 0xFFFFFFFE;
inline constexpr std::uint32_t textChatFinished = 0xFFFFFFFD;

// A one-colour region of the framebuffer, as onSolidRegion reports it.
struct SolidRegion {
    int x, y, w, h;
};

// The viewer's events. Each is made only while a viewer is attached under
// viewerTag and only when its pointer is installed; the viewer finds itself
// with findData(client, viewerTag).
struct ViewerNotifications {
    void (*onCapabilities)(RfbClient* client) = nullptr;
    void (*onMonitorCountChanged)(RfbClient* client) = nullptr;
    void (*onFrameBufferResize)(RfbClient* client, int width, int height) = nullptr;
    bool (*onRegionUpdatedDirect)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    bool (*onRegionUpdated)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    void (*onDrawBegin)(RfbClient* client, bool argument) = nullptr;
    bool (*onSolidRegion)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    // The same regions several at a time, in the order they were decoded
    // (the runs of a ZRLE tile: tens of thousands in a screen of text, where
    // a call chain per run would cost more than the run). Without it each
    // region goes to onSolidRegion.
    void (*onSolidRegions)(RfbClient* client, const SolidRegion* regions, int count) = nullptr;
    // For a viewer that keeps only the area decoded, not the regions one by
    // one: the runs of a ZRLE tile reported as the one region they cover, in
    // place of their regions.
    bool (*onRunArea)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    bool (*onPixelRegion)(RfbClient* client, int x, int y, int w, int h) = nullptr;
    bool (*onCopyRegion)(RfbClient* client, int srcX, int srcY, int w, int h, int dstX, int dstY) = nullptr;
    void (*onDrawEnd)(RfbClient* client) = nullptr;
    void (*onControlChanged)(RfbClient* client, bool customerYielded) = nullptr;
    void (*onStartRecording)(RfbClient* client) = nullptr;
    void (*onServerVersion)(RfbClient* client) = nullptr;
    void (*onForegroundWindowInvalid)(RfbClient* client, bool invalid) = nullptr;
    void (*onUACRequest)(RfbClient* client, bool request) = nullptr;
    void (*onServerCutText)(RfbClient* client, const char* text, std::size_t length) = nullptr;
    bool (*onCursorPos)(RfbClient* client, int x, int y) = nullptr;
    void (*onCursorShape)(RfbClient* client, int xhot, int yhot, int w, int h, int bytesPerPixel) = nullptr;
    // Before every socket receive: the viewer sends the playback notification
    // on the control channel when it runs in playback mode.
    void (*onRecordPlay)(RfbClient* client) = nullptr;
    // false: release the drawing lock while the session thread waits for
    // bytes; true: take it back.
    void (*onDrawLock)(RfbClient* client, bool lock) = nullptr;
    // The update cache: drop every entry (after a desktop resize) and hand
    // over the uids evicted to keep under the size limit.
    void (*clearCache)(RfbClient* client) = nullptr;
    std::vector<std::uint32_t> (*takeEvictedEntries)(RfbClient* client) = nullptr;
    // The cache markers of an update: start recording an entry, store it,
    // and name the entry to replay.
    void (*openCacheEntry)(RfbClient* client, std::uint32_t uid) = nullptr;
    bool (*cacheEntryOpen)(RfbClient* client) = nullptr;
    void (*commitCacheEntry)(RfbClient* client) = nullptr;
    void (*setCacheReplayUid)(RfbClient* client, std::uint32_t uid) = nullptr;
    bool (*cacheReplayPending)(RfbClient* client) = nullptr;
};

// Where a replayed cache entry is drawn: its first rectangle moves to the
// replay marker and the others keep their distance to it. While a replay
// whose first rectangle is Tight runs, the update's rectangle count is
// suspended (the replay costs one) and restored by the entry's end marker.
struct CacheReplayState {
    int markerX = 0;
    int markerY = 0;
    int markerW = 0;
    int markerH = 0;
    bool firstPending = false;
    int dx = 0;  // plain ints: a moved rectangle is bounds-checked without wrapping
    int dy = 0;
    bool countSuspended = false;
    int savedCount = 0;
};

// A tag of the client-data list: the address of a tag object.
using ClientDataTag = const void*;
// The tag under which the viewer attaches itself.
extern const ClientDataTag viewerTag;

// The process-wide three-letter tag at the start of the version string:
// "KVX" until a connection speaks the standard protocol, "RFB" from then on
// for the life of the process. One atomic flag, so connections started on
// different threads never read a half-written tag.
extern std::atomic<bool> standardProtocolTag;
inline const char* protocolTag() { return standardProtocolTag ? "RFB" : "KVX"; }

#ifndef OPVIEW_RECEIVE_BUFFER_SIZE
#define OPVIEW_RECEIVE_BUFFER_SIZE (256 * 1024)
#endif
inline constexpr std::size_t receiveBufferSize = OPVIEW_RECEIVE_BUFFER_SIZE;
inline constexpr std::size_t scratchSize = 640 * 480;
inline constexpr int defaultPort = 5900;
// The largest framebuffer side accepted from the agent.
inline constexpr int maxFrameBufferSide = 16384;

// Frees a connection's decoder state (defined with the decoders).
struct DecoderStateDeleter {
    void operator()(DecoderState* state) const;
};

struct RequestRect {
    int x = -1;  // below 0: the whole framebuffer
    int y = 0;
    int w = 0;
    int h = 0;
};

struct RfbClient {
    // Framebuffer: width * height pixels of pixelFormat.bitsPerPixel. The
    // allocated geometry is kept apart from width/height so that every write
    // is checked against the buffer that actually exists.
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int allocatedWidth = 0;
    int allocatedHeight = 0;
    int allocatedBytesPerPixel = 0;
    // What the framebuffer may take together with the viewer's picture of
    // it: width * height * (bytes per pixel + mirrorBytesPerPixel) bytes at
    // most (0: no budget beyond the size limits). A larger screen is refused
    // and `refusal` says why.
    std::uint64_t frameBufferBudget = 0;
    int mirrorBytesPerPixel = 0;
    // The first reason the connection ended for (see recordSessionEnd). The
    // lock is there because sends fail on the viewer's sender thread while
    // receives fail on the session thread.
    std::mutex sessionEndLock;
    SessionEnd sessionEnd;

    // Settings.
    bool shared = true;
    std::string encodingList = "tight zrle ultra copyrect hextile zlib corre rre raw";
    int compression = 3;
    int jpegQuality = 5;
    bool jpegEnabled = true;
    bool remoteCursor = false;
    bool acceptsNewFrameBufferSize = false;

    ExtensionSettings* extension = nullptr;
    Capabilities capabilities;

    // Connection.
    std::string host;
    int port = defaultPort;
    // Published before the connect starts, so that closeConnection() from
    // another thread can interrupt the connect as well as later reads.
    std::atomic<int> socket{-1};
    std::atomic<bool> closing{false};  // closeConnection() was called
    // A send that makes no progress for this long fails and shuts the
    // connection down (0: no limit), so that an agent that reads nothing
    // cannot hold the viewer's senders for ever.
    std::atomic<int> sendStallLimitMs{0};

    RequestRect requestRect;

    std::string serverName;
    PixelFormat pixelFormat;
    ServerInitMessage serverInitMessage;

    // Receive buffer: `buffered` unread bytes start at receiveBuffer + receiveOffset.
    std::array<std::uint8_t, receiveBufferSize> receiveBuffer{};
    std::size_t receiveOffset = 0;
    std::size_t buffered = 0;
    // Every byte received from the socket so far, and whether the session
    // thread waits for the first byte of a server message: a player knows
    // from both whether the client has handled everything it was sent.
    std::uint64_t bytesReceived = 0;
    bool atMessageStart = false;

    // Serialises whole client messages sent from several threads.
    std::mutex sendLock;

    int versionMajor = 0;
    int versionMinor = 0;
    std::uint32_t securityType = 0;

    // Bit n (byte n / 8, least significant bit first) allows message type n.
    std::array<std::uint8_t, 32> clientMessageMask{};
    std::array<std::uint8_t, 32> serverMessageMask{};

    int keyboardLedState = 0;
    bool ledStateSeen = false;

    RfbCallbacks callbacks;
    ViewerNotifications viewer;

    std::vector<std::pair<ClientDataTag, void*>> clientData;

    // Decoders: the shared scratch area and the per-connection decoder state.
    std::array<std::uint8_t, scratchSize> scratch{};
    std::unique_ptr<DecoderState, DecoderStateDeleter> decoders;

    // Cursor shape received last: w * h pixels and w * h mask bytes (0 or 1).
    std::unique_ptr<std::uint8_t[]> cursorImage;
    std::unique_ptr<std::uint8_t[]> cursorMask;

    CacheReplayState cacheReplay;
};

// ---- Client record (RfbClient.cpp) ----

// A new client with every default, its pixel format for three samples of
// sampleBits in pixelBytes bytes; null when it cannot be allocated.
RfbClient* createClient(int sampleBits, int pixelBytes);
// Ends the decoders, closes the socket and frees everything the client owns.
void destroyClient(RfbClient* client);
// Sole ownership of a client made by createClient.
struct RfbClientDeleter {
    void operator()(RfbClient* client) const { destroyClient(client); }
};
using RfbClientPtr = std::unique_ptr<RfbClient, RfbClientDeleter>;
void attachData(RfbClient* client, ClientDataTag tag, void* data);
void* findData(RfbClient* client, ClientDataTag tag);
// Writes a printf-style line (at most 8191 characters) at Debug on the
// channel "Viewer", only while a viewer is attached.
void viewerLog(RfbClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The protocol layer's own diagnostics; discarded.
void diagnosticSink(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A failure that ends the connection: the printf-style text goes to
// diagnosticSink, and cause and text (without its line end) become the
// client's sessionEnd unless an earlier failure was recorded. Any thread.
void failSession(RfbClient* client, SessionEndCause cause, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Records cause and detail as the session's end when nothing was recorded
// before; for reasons that are not protocol diagnostics. Any thread.
void recordSessionEnd(RfbClient* client, SessionEndCause cause, std::string detail);
// The recorded end (cause none while nothing was recorded). Any thread.
SessionEnd sessionEndOf(RfbClient* client);
// Shuts the socket down in both directions from any thread so that the
// session thread's next read or send fails; the descriptor itself is closed
// by destroyClient, so it cannot be reused while the session thread runs.
// Recorded as the viewer's own end when no failure came first.
void closeConnection(RfbClient* client);

// ---- Transport (Transport.cpp) ----

bool resolveHost(const std::string& host, std::uint32_t& address);  // address in network order
int connectTcp(std::uint32_t address, int port);
// Connects the client's socket to the address: the descriptor is published
// in client->socket first and the wait is cut short by closeConnection().
bool connectClient(RfbClient* client, std::uint32_t address, int port);
bool makeNonBlocking(int socket);
// Delivers exactly n bytes from the socket (or, while replaying, from the
// cache source) or fails.
bool receiveBytes(RfbClient* client, void* destination, std::size_t n);
// Up to n bytes as they lie in the receive buffer, which is filled first when
// it is empty: for decoders that consume a stream (inflate) and need no copy
// of their own. got is the count (at least 1 on success); the bytes stay
// valid until the next receive. Captured as one piece. Null on a closed or
// failed socket, and always while replaying (the cache has no buffer).
const std::uint8_t* receiveAvailable(RfbClient* client, std::size_t n, std::size_t& got);
// As receiveBytes, but what the receive buffer does not hold goes from the
// socket straight into the destination whatever its size: for large runs of
// raw pixels, whose copy through the buffer would cost more than the calls.
bool receiveBytesDirect(RfbClient* client, std::uint8_t* destination, std::size_t n);
// Delivers rows × rowBytes bytes as receiveBytes would, each row written
// `pitch` bytes after the one before: straight from the receive buffer,
// which is filled to hold them when they fit, else through the scratch area
// (at most scratchSize bytes then). Captured as one piece.
bool receiveRows(RfbClient* client, std::uint8_t* first, std::size_t pitch, std::size_t rowBytes, int rows);
// Hands bytes to the update cache while a fragment is captured and capture
// is not held off: what was received, or what a decoder made of it.
void captureBytes(RfbClient* client, const std::uint8_t* bytes, std::size_t n);
// Writes exactly n bytes or fails; one call is one message on the wire.
bool sendBytes(RfbClient* client, const void* source, std::size_t n);
// >0 when data can be read, 0 on time-out, <0 on error.
int waitForData(RfbClient* client, int microseconds);

// ---- Handshake (Handshake.cpp) ----

bool openConnection(RfbClient* client);
bool negotiateProtocol(RfbClient* client);

// ---- Server messages and client messages (Messages.cpp) ----

bool processServerMessage(RfbClient* client);
bool requestUpdate(RfbClient* client, int x, int y, int w, int h, bool incremental);
bool postKey(RfbClient* client, std::uint32_t keysym, bool down);
bool postPointer(RfbClient* client, int x, int y, int buttonMask);
bool postClipboard(RfbClient* client, const char* text, std::size_t length);
bool sendPixelFormat(RfbClient* client);
bool sendEncodings(RfbClient* client);
// SetPixelFormat then SetEncodings, each gated by clientMessageMask.
bool negotiateEncodings(RfbClient* client);
// The encodings list that SetEncodings sends for the current settings (an
// out-of-range jpegQuality is reset to 5 on the way).
std::vector<std::int32_t> buildEncodingList(RfbClient* client);
bool supportsClientMessage(const RfbClient* client, int type);
bool supportsServerMessage(const RfbClient* client, int type);

// ---- Pixel formats (PixelFormat.cpp) ----

PixelFormat pixelFormatFor(int sampleBits, int pixelBytes);
// Recomputes pixelFormat from the extension settings and clears formatPending.
void rebuildPixelFormat(RfbClient* client);

// ---- Extension messages (ExtensionMessages.cpp) ----

// Reads a private message (type 145) or the legacy start-recording type 6;
// false when the message was not taken or a read failed.
bool ORVEL_readHelmixMsg(RfbClient* client, std::uint8_t type);
bool sendExtensionMessage(RfbClient* client, std::uint16_t code, const void* payload, std::uint32_t length);
// Asks the agent to start recording: private code 2 for agents of minor
// version 7 or later except 8, the legacy one-byte message 13 otherwise.
bool sendRecordingRequest(RfbClient* client);
