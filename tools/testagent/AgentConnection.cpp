/*
 * Speaks the server half of an RFB-style session over a connected socket. Outgoing messages are
 * put together in a WireBuilder and leave through send; incoming ones are cut from the stream by
 * read, which blocks in waitReadable. A script runs handshake first, or its steps by hand in the
 * same order, and then exchanges messages. Failures travel to the caller as AgentError, and the
 * destructor releases the socket.
 */
#include "tools/testagent/AgentConnection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testagent {

namespace {

constexpr int pollSliceMs = 50;

// The caller guarantees that at + 1 lies inside b, as operator[] does not check. Bytes 01 2C give
// 1 << 8 | 44 = 300.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// Reads 13 bytes from at on, so b must reach that far; the three padding bytes that end the
// 16-byte wire format are left to the caller.
PixelFormat parseFormat(const Bytes& b, std::size_t at) {
    PixelFormat f;
    f.bitsPerPixel = b[at];
    f.depth = b[at + 1];
    f.bigEndian = b[at + 2];
    f.trueColour = b[at + 3];
    f.redMax = be16(b, at + 4);
    f.greenMax = be16(b, at + 6);
    f.blueMax = be16(b, at + 8);
    f.redShift = b[at + 10];
    f.greenShift = b[at + 11];
    f.blueShift = b[at + 12];
    return f;
}

WireBuilder& appendFormat(WireBuilder& w, const PixelFormat& f) {
    return w.u8(f.bitsPerPixel)
        .u8(f.depth)
        .u8(f.bigEndian)
        .u8(f.trueColour)
        .u16(f.redMax)
        .u16(f.greenMax)
        .u16(f.blueMax)
        .u8(f.redShift)
        .u8(f.greenShift)
        .u8(f.blueShift)
        .padding(3);
}

// The product of two 64-bit values can need 128 bits; a plain 64-bit multiplication would wrap and
// give a wrong remainder.
std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % m);
}

}  // namespace

// Square-and-multiply: base is squared once per exponent bit and multiplied into result where the
// bit is set. For 5^3 mod 7, result becomes 5, base 25 % 7 = 4, then result 5 * 4 % 7 = 6.
std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
    std::uint64_t result = 1 % modulus;
    for (base %= modulus; exponent; exponent >>= 1, base = mulmod(base, base, modulus))
        if (exponent & 1) result = mulmod(result, base, modulus);
    return result;
}

PixelFormat defaultServerFormat() {
    PixelFormat f;
    f.bitsPerPixel = 32;
    f.depth = 24;
    f.trueColour = 1;
    f.redMax = f.greenMax = f.blueMax = 255;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    return f;
}

HandshakeOptions::HandshakeOptions() : format(defaultServerFormat()) {}

// Takes over the socket. The flag is only borrowed and must outlive the connection; null leaves
// out the stop check.
AgentConnection::AgentConnection(int s, const std::atomic<bool>* stopFlag) : socket(s), stop(stopFlag) {}

AgentConnection::~AgentConnection() { close(); }

AgentConnection::AgentConnection(AgentConnection&& other) noexcept
    : timeout(other.timeout), socket(other.socket), stop(other.stop) {
    // The descriptor now belongs to the new object; -1 makes the old one's destructor do nothing.
    other.socket = -1;
}

void AgentConnection::close() {
    if (socket < 0) return;
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    // A second close() then returns at once and cannot hit a descriptor number that has been
    // reused.
    socket = -1;
}

// Loops because the kernel may take just part of a buffer. Neither timeout nor the stop flag is
// looked at here: with a client that does not read, this can block until the socket is shut down,
// as TestAgent::stop() does.
void AgentConnection::send(const Bytes& bytes) {
    if (socket < 0) throw AgentError("send on a closed connection");
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a vanished client into an error return; SIGPIPE would by
        // default end the whole process.
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw AgentError(std::string("send failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

// Waits in short slices so that a stop request ends the wait promptly.
void AgentConnection::waitReadable() {
    // The deadline covers one wait, not a whole message: read() waits anew for each chunk, so slow
    // but steady data can take longer than timeout in total.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stop && stop->load()) throw AgentError("agent stopped");
        pollfd readable{socket, POLLIN, 0};
        const int ready = ::poll(&readable, 1, pollSliceMs);
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw AgentError("poll failed");
        // Checked after the poll, so data already there is found even with a zero timeout. An
        // interrupted poll also comes through here and tries again.
        if (std::chrono::steady_clock::now() >= deadline) throw AgentError("timed out waiting for the client");
    }
}

// Returns exactly n bytes or throws. With n 0 it returns an empty vector without waiting, which an
// empty encoding list or cut text relies on.
Bytes AgentConnection::read(std::size_t n) {
    if (socket < 0) throw AgentError("read on a closed connection");
    Bytes out(n);
    for (std::size_t got = 0; got < n;) {
        waitReadable();
        const ssize_t r = ::recv(socket, out.data() + got, n - got, 0);
        if (r == 0) throw AgentError("client closed the connection");
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw AgentError(std::string("recv failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::uint8_t AgentConnection::readU8() { return read(1)[0]; }
std::uint16_t AgentConnection::readU16() { return be16(read(2), 0); }
std::uint32_t AgentConnection::readU32() { return be32(read(4), 0); }

Bytes AgentConnection::readUntilClosed() {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
        waitReadable();
        const ssize_t r = ::recv(socket, buffer, sizeof buffer, 0);
        if (r == 0) return out;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A client that closes with unread data in its receive buffer resets the connection;
            // that counts as closed too, and the bytes collected so far are kept.
            if (errno == ECONNRESET) return out;
            throw AgentError(std::string("recv failed: ") + std::strerror(errno));
        }
        out.insert(out.end(), buffer, buffer + r);
    }
}

void AgentConnection::sendVersion(const std::string& tag, int major, int minor) {
    char text[64];
    // KVX with 3 and 11 gives "KVX 003.011" and a newline, 12 bytes, the size readClientVersion
    // expects from the other side. Text past 63 characters is cut off.
    std::snprintf(text, sizeof text, "%s %03d.%03d\n", tag.c_str(), major, minor);
    send(WireBuilder().text(text));
}

std::string AgentConnection::readClientVersion() {
    const Bytes b = read(12);
    return std::string(b.begin(), b.end());
}

void AgentConnection::sendSecurityType(std::uint32_t type) { send(WireBuilder().u32(type)); }

void AgentConnection::sendReason(const std::string& reason) {
    send(WireBuilder().u32(static_cast<std::uint32_t>(reason.size())).text(reason));
}

void AgentConnection::sendSecurityResult(std::uint32_t result) { send(WireBuilder().u32(result)); }

std::uint8_t AgentConnection::readClientInit() { return readU8(); }

void AgentConnection::sendServerInit(int width, int height, const PixelFormat& format, const std::string& name) {
    WireBuilder w;
    w.u16(static_cast<std::uint16_t>(width)).u16(static_cast<std::uint16_t>(height));
    appendFormat(w, format).u32(static_cast<std::uint32_t>(name.size())).text(name);
    send(w);
}

// The early returns leave completed false and the socket open, so a script can carry on from
// there. Type 1 gets no security result and goes straight to ClientInit.
HandshakeResult AgentConnection::handshake(const HandshakeOptions& options) {
    HandshakeResult result;
    sendVersion(options.tag, options.major, options.minor);
    result.clientVersion = readClientVersion();
    sendSecurityType(options.securityType);
    switch (options.securityType) {
    case 0: sendReason(options.failureReason); return result;
    case 1: break;
    case 2:
        send(Bytes(options.challenge.begin(), options.challenge.end()));
        result.authResponse = read(16);
        break;
    case 0xFFFFFFFA: {
        // Both sides reach the same key because raising either public value to the other's private
        // one gives the same power. With generator 5, modulus 23 and private values 6 (agent) and
        // 15 (client), the public values are 8 and 19, and 19^6 and 8^15 both leave 2.
        const std::uint64_t agentPublic = powerModulo(options.generator, options.agentPrivate, options.modulus);
        send(WireBuilder().u64(options.generator).u64(options.modulus).u64(agentPublic));
        // 8 bytes of big-endian public value, then 320 bytes of credentials, which are stored
        // still encrypted.
        const Bytes reply = read(8 + 256 + 64);
        for (int i = 0; i < 8; ++i) result.clientPublic = result.clientPublic << 8 | reply[static_cast<std::size_t>(i)];
        result.sharedKey = powerModulo(result.clientPublic, options.agentPrivate, options.modulus);
        result.encryptedCredentials.assign(reply.begin() + 8, reply.end());
        break;
    }
    default: return result;
    }
    if (options.securityType != 1) {
        sendSecurityResult(options.securityResult);
        if (options.securityResult != 0) {
            // Characters 4 to 10 of the 12-byte version hold the digits. Being zero-padded, they
            // compare as text in numeric order: 003.007 sorts below 003.008, 003.011 above.
            const bool withReason = result.clientVersion.compare(4, 7, "003.008") >= 0;
            if (options.securityResult == 1 && withReason) sendReason(options.resultReason);
            return result;
        }
    }
    result.shared = readClientInit();
    sendServerInit(options.width, options.height, options.format, options.name);
    result.completed = true;
    return result;
}

// count is sent as given; a script that calls this directly must follow it with that many
// rectangles itself.
void AgentConnection::sendUpdateHeader(int count) {
    send(WireBuilder().u8(0).padding(1).u16(static_cast<std::uint16_t>(count)));
}

void AgentConnection::sendRectangle(const Rectangle& r) {
    send(WireBuilder()
             .u16(static_cast<std::uint16_t>(r.x))
             .u16(static_cast<std::uint16_t>(r.y))
             .u16(static_cast<std::uint16_t>(r.w))
             .u16(static_cast<std::uint16_t>(r.h))
             .u32(static_cast<std::uint32_t>(r.encoding))
             .raw(r.body));
}

void AgentConnection::sendUpdate(const std::vector<Rectangle>& rectangles) {
    sendUpdateHeader(static_cast<int>(rectangles.size()));
    for (const Rectangle& r : rectangles) sendRectangle(r);
}

void AgentConnection::sendColourMapEntries(int first, int count) {
    WireBuilder w;
    w.u8(1).padding(1).u16(static_cast<std::uint16_t>(first)).u16(static_cast<std::uint16_t>(count));
    // The colours count from 0 whatever first is. For count 2 the message is 6 + 2 * 6 = 18 bytes.
    for (int i = 0; i < count; ++i) w.u16(static_cast<std::uint16_t>(i)).u16(0).u16(0xFFFF);
    send(w);
}

void AgentConnection::sendBell() { send(WireBuilder().u8(2)); }

void AgentConnection::sendServerCutText(const std::string& text) {
    send(WireBuilder().u8(3).padding(3).u32(static_cast<std::uint32_t>(text.size())).text(text));
}

// Unlike the length in sendServerCutText, value is not worked out from text; the caller chooses
// both.
void AgentConnection::sendTextChat(std::uint32_t value, const std::string& text) {
    send(WireBuilder().u8(11).padding(3).u32(value).text(text));
}

void AgentConnection::sendResizeFrameBuffer(int width, int height) {
    send(WireBuilder().u8(4).padding(1).u16(static_cast<std::uint16_t>(width)).u16(static_cast<std::uint16_t>(height)));
}

void AgentConnection::sendPalmResize(int desktopWidth, int desktopHeight, int bufferWidth, int bufferHeight) {
    send(WireBuilder()
             .u8(15)
             .padding(1)
             .u16(static_cast<std::uint16_t>(desktopWidth))
             .u16(static_cast<std::uint16_t>(desktopHeight))
             .u16(static_cast<std::uint16_t>(bufferWidth))
             .u16(static_cast<std::uint16_t>(bufferHeight))
             .padding(2));
}

void AgentConnection::sendXvp(std::uint8_t version, std::uint8_t code) {
    send(WireBuilder().u8(250).padding(1).u8(version).u8(code));
}

// Only code is little-endian: 0x0102 leaves as 02 01, while the length after it is big-endian.
// readClientMessage undoes the same mix.
void AgentConnection::sendPrivate(std::uint16_t code, std::uint8_t value, const Bytes& payload) {
    send(WireBuilder().u8(145).u8(value).u16le(code).u32(static_cast<std::uint32_t>(payload.size())).raw(payload));
}

void AgentConnection::sendLegacyStartRecording() { send(WireBuilder().u8(6)); }

// Reads the type byte, then as many bytes as that type's layout calls for, so on return the stream
// stands at the next message. Fields that do not belong to the type keep their defaults.
ClientMessage AgentConnection::readClientMessage() {
    ClientMessage m;
    m.type = readU8();
    switch (m.type) {
    case clientSetPixelFormat: m.format = parseFormat(read(19), 3); break;
    case clientSetEncodings: {
        const Bytes head = read(3);
        const int count = be16(head, 1);
        const Bytes list = read(static_cast<std::size_t>(count) * 4);
        // Encoding numbers are signed: 0xFFFFFF21 becomes -223.
        for (int i = 0; i < count; ++i) m.encodings.push_back(static_cast<std::int32_t>(be32(list, 4 * i)));
        break;
    }
    case clientUpdateRequest: {
        const Bytes b = read(9);
        m.incremental = b[0] != 0;
        m.x = be16(b, 1);
        m.y = be16(b, 3);
        m.w = be16(b, 5);
        m.h = be16(b, 7);
        break;
    }
    case clientKeyEvent: {
        const Bytes b = read(7);
        m.down = b[0] != 0;
        m.keysym = be32(b, 3);
        break;
    }
    case clientPointerEvent: {
        const Bytes b = read(5);
        m.buttons = b[0];
        m.x = be16(b, 1);
        m.y = be16(b, 3);
        break;
    }
    case clientCutText: {
        const Bytes head = read(7);
        const Bytes text = read(be32(head, 3));
        m.text.assign(text.begin(), text.end());
        break;
    }
    case clientLegacyRecord: break;
    case clientPrivate: {
        const Bytes head = read(7);
        m.value = head[0];
        m.code = static_cast<std::uint16_t>(head[1] | head[2] << 8);
        m.payload = read(be32(head, 3));
        break;
    }
    // Without a known layout the length of the body is unknown, so the start of the next message
    // cannot be found and skipping is impossible.
    default: throw AgentError("unknown client message type " + std::to_string(m.type));
    }
    return m;
}

ClientMessage AgentConnection::readUntil(int type) {
    for (;;) {
        ClientMessage m = readClientMessage();
        if (m.type == type) return m;
    }
}

Rectangle rawRectangle(int x, int y, int w, int h, const Bytes& pixels) { return {x, y, w, h, 0, pixels}; }

Rectangle copyRectangle(int x, int y, int w, int h, int srcX, int srcY) {
    // The body is just the source position, 4 bytes; the client copies the pixels within its own
    // frame buffer.
    return {x, y, w, h, 1, WireBuilder().u16(static_cast<std::uint16_t>(srcX)).u16(static_cast<std::uint16_t>(srcY)).take()};
}

Rectangle pseudoRectangle(std::int32_t encoding, int x, int y, int w, int h, const Bytes& body) {
    return {x, y, w, h, encoding, body};
}

}  // namespace testagent
