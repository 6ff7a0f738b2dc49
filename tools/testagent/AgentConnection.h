#pragma once

// The server side of one KVX/RFB connection, scriptable byte by byte and
// message by message. Reads block with a time-out; a time-out, a closed
// connection or malformed client data throws AgentError.

#include "rfb/RfbClient.h"
#include "tools/testagent/WireBuilder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testagent {

struct AgentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A rectangle of a FramebufferUpdate: header plus the bytes that follow it,
// already encoded for its encoding.
struct Rectangle {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    std::int32_t encoding = 0;
    Bytes body;
};

// One parsed client-to-server message.
struct ClientMessage {
    int type = -1;
    PixelFormat format;                   // SetPixelFormat
    std::vector<std::int32_t> encodings;  // SetEncodings
    bool incremental = false;             // FramebufferUpdateRequest
    int x = 0, y = 0, w = 0, h = 0;       // FramebufferUpdateRequest, PointerEvent (x, y)
    bool down = false;                    // KeyEvent
    std::uint32_t keysym = 0;             // KeyEvent
    int buttons = 0;                      // PointerEvent
    std::string text;                     // ClientCutText
    std::uint8_t value = 0;               // private message
    std::uint16_t code = 0;               // private message
    Bytes payload;                        // private message
};

inline constexpr int clientSetPixelFormat = 0;
inline constexpr int clientSetEncodings = 2;
inline constexpr int clientUpdateRequest = 3;
inline constexpr int clientKeyEvent = 4;
inline constexpr int clientPointerEvent = 5;
inline constexpr int clientCutText = 6;
inline constexpr int clientLegacyRecord = 13;
inline constexpr int clientPrivate = 145;

// What the agent's side of the handshake does.
struct HandshakeOptions {
    std::string tag = "KVX";
    int major = 3;
    int minor = 11;

    // Security: 1 None; 0 failure with failureReason; 2 VNC authentication
    // with challenge; 0xFFFFFFFA the Diffie-Hellman logon with generator,
    // modulus and the agent's private value; anything else is only
    // announced. Types 2 and 0xFFFFFFFA are followed by securityResult (and
    // resultReason when the result is 1 and the client speaks 3.8 or later).
    std::uint32_t securityType = 1;
    std::string failureReason = "refused";
    std::array<std::uint8_t, 16> challenge{};
    std::uint64_t generator = 5;
    std::uint64_t modulus = 2147483647;
    std::uint64_t agentPrivate = 987654321;
    std::uint32_t securityResult = 0;
    std::string resultReason = "denied";

    int width = 64;
    int height = 48;
    PixelFormat format;  // the native format announced in ServerInit
    std::string name = "test agent";
    HandshakeOptions();
};

// What the client answered. completed is false when the handshake ended by
// the agent's choice (a refused security type or result); a client that
// ends it by itself makes the reads throw.
struct HandshakeResult {
    bool completed = false;
    std::string clientVersion;
    Bytes authResponse;             // type 2: the 16-byte response
    std::uint64_t clientPublic = 0; // Diffie-Hellman logon
    std::uint64_t sharedKey = 0;
    Bytes encryptedCredentials;     // 256 + 64 bytes, as sent
    std::uint8_t shared = 0;
};

class AgentConnection {
public:
    explicit AgentConnection(int socket, const std::atomic<bool>* stopFlag = nullptr);
    ~AgentConnection();
    AgentConnection(AgentConnection&& other) noexcept;
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;
    AgentConnection& operator=(AgentConnection&&) = delete;

    std::chrono::milliseconds timeout{10000};

    // ---- Bytes ----
    void send(const Bytes& bytes);
    void send(const WireBuilder& builder) { send(builder.data()); }
    Bytes read(std::size_t n);
    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    // Reads until the client closes; returns what arrived before the end.
    Bytes readUntilClosed();
    // Closes the connection (both directions).
    void close();
    bool isOpen() const { return socket >= 0; }
    int nativeSocket() const { return socket; }

    // ---- Handshake ----
    void sendVersion(const std::string& tag, int major, int minor);
    std::string readClientVersion();
    void sendSecurityType(std::uint32_t type);
    void sendReason(const std::string& reason);  // u32 length + text
    void sendSecurityResult(std::uint32_t result);
    std::uint8_t readClientInit();
    void sendServerInit(int width, int height, const PixelFormat& format, const std::string& name);
    // Version, security, ClientInit and ServerInit as the options say.
    HandshakeResult handshake(const HandshakeOptions& options = HandshakeOptions());

    // ---- Server messages ----
    void sendUpdateHeader(int count);
    void sendRectangle(const Rectangle& rectangle);
    void sendUpdate(const std::vector<Rectangle>& rectangles);
    void sendColourMapEntries(int first, int count);
    void sendBell();
    void sendServerCutText(const std::string& text);
    void sendTextChat(std::uint32_t value, const std::string& text);
    void sendResizeFrameBuffer(int width, int height);
    void sendPalmResize(int desktopWidth, int desktopHeight, int bufferWidth, int bufferHeight);
    void sendXvp(std::uint8_t version, std::uint8_t code);
    void sendPrivate(std::uint16_t code, std::uint8_t value, const Bytes& payload = {});
    void sendLegacyStartRecording();

    // ---- Client messages ----
    ClientMessage readClientMessage();
    // Reads messages until one of the type arrives; the others are dropped.
    ClientMessage readUntil(int type);

private:
    void waitReadable();

    int socket = -1;
    const std::atomic<bool>* stop = nullptr;
};

// Rectangle bodies for the encodings the agent builds itself; encoded
// rectangles of other encodings come as pre-built bytes in Rectangle::body.
Rectangle rawRectangle(int x, int y, int w, int h, const Bytes& pixels);
Rectangle copyRectangle(int x, int y, int w, int h, int srcX, int srcY);
Rectangle pseudoRectangle(std::int32_t encoding, int x = 0, int y = 0, int w = 0, int h = 0, const Bytes& body = {});

// base^exponent mod modulus (modulus above 0), for the key exchange.
std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus);

// The 32-bit little-endian true-colour format of ServerInit.
PixelFormat defaultServerFormat();

}  // namespace testagent
