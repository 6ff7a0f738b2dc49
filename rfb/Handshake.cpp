#include "rfb/RfbClient.h"

#include "rfb/Bytes.h"
#include "rfb/Limits.h"
#include "rfb/Security.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t securityFailed = 0;
constexpr std::uint32_t securityNone = 1;
constexpr std::uint32_t securityVncAuth = 2;
constexpr std::uint32_t securityTls = 18;
constexpr std::uint32_t securityVeNCrypt = 19;
constexpr std::uint32_t securityThirty = 30;
constexpr std::uint32_t securityDhLogon = 0xFFFFFFFA;

constexpr std::size_t versionLength = 12;

bool receiveU32(RfbClient* client, std::uint32_t& value) {
    std::uint8_t bytes[4];
    if (!receiveBytes(client, bytes, sizeof bytes)) return false;
    value = readU32(bytes);
    return true;
}

// Reads a length-prefixed reason text, refusing a length beyond the bound.
bool readReason(RfbClient* client, std::string& reason) {
    std::uint32_t length = 0;
    if (!receiveU32(client, length)) return false;
    if (length > maxReasonLength) {
        viewerLog(client, "failure reason too long (bytes = %u)", length);
        return false;
    }
    reason.assign(length, '\0');
    return length == 0 || receiveBytes(client, reason.data(), length);
}

bool isDigits(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "TAG ddd.ddd\n" with the process's tag; anything else is refused.
// The peer's greeting as it may appear in a log line: bytes outside
// printable ASCII shown as '?', the line end dropped.
std::string printableVersion(const char* text) {
    std::string shown(text);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    for (char& c : shown)
        if (c < 0x20 || c > 0x7E) c = '?';
    return shown;
}

bool parseVersion(const char* text, int& major, int& minor) {
    if (std::memcmp(text, protocolTag(), 3) != 0 || text[3] != ' ' || !isDigits(text + 4, 3) || text[7] != '.' ||
        !isDigits(text + 8, 3) || text[11] != '\n')
        return false;
    major = (text[4] - '0') * 100 + (text[5] - '0') * 10 + (text[6] - '0');
    minor = (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
    return true;
}

bool readSecurityResult(RfbClient* client) {
    std::uint32_t result = 0;
    if (!receiveU32(client, result)) return false;
    switch (result) {
    case 0: diagnosticSink("KVX auth succeeded\n"); return true;
    case 1: {
        if (client->versionMajor > 3 || (client->versionMajor == 3 && client->versionMinor >= 8)) {
            std::string reason;
            if (!readReason(client, reason)) return false;
            failSession(client, SessionEndCause::authenticationFailed, "KVX connection failed: %s\n", reason.c_str());
        } else {
            failSession(client, SessionEndCause::authenticationFailed, "KVX auth failed\n");
        }
        return false;
    }
    case 2: failSession(client, SessionEndCause::authenticationFailed, "KVX auth failed (msg = too many tries)\n"); return false;
    default:
        failSession(client, SessionEndCause::authenticationFailed, "unknown KVX auth (res = %d)\n", static_cast<int>(result));
        return false;
    }
}

bool authenticateWithPassword(RfbClient* client) {
    std::array<std::uint8_t, 16> challenge{};
    if (!receiveBytes(client, challenge.data(), challenge.size())) return false;
    std::string password;
    const bool provided = client->callbacks.passwordProvider && client->callbacks.passwordProvider(client, password);
    if (!provided || password.empty()) {
        OPENSSL_cleanse(password.data(), password.size());
        failSession(client, SessionEndCause::authenticationFailed, "reading pwd failed\n");
        return false;
    }
    std::array<std::uint8_t, 16> response = vncAuthResponse(challenge, password);
    OPENSSL_cleanse(password.data(), password.size());
    const bool sent = sendBytes(client, response.data(), response.size());
    OPENSSL_cleanse(response.data(), response.size());
    return sent && readSecurityResult(client);
}

bool authenticateWithDhLogon(RfbClient* client) {
    std::uint8_t values[24];
    if (!receiveBytes(client, values, sizeof values)) return false;
    const std::uint64_t generator = (std::uint64_t{readU32(values)} << 32) | readU32(values + 4);
    const std::uint64_t modulus = (std::uint64_t{readU32(values + 8)} << 32) | readU32(values + 12);
    const std::uint64_t serverPublic = (std::uint64_t{readU32(values + 16)} << 32) | readU32(values + 20);

    if (!client->callbacks.credentialProvider) {
        failSession(client, SessionEndCause::authenticationFailed, "no credential callback.\n");
        return false;
    }
    UserCredential credential;
    if (!client->callbacks.credentialProvider(client, credential)) {
        failSession(client, SessionEndCause::authenticationFailed, "reading credential failed\n");
        return false;
    }
    // A modulus below 2 leaves no group to compute in.
    std::uint64_t privateValue = 0;
    if (modulus < 2 || !randomPrivateValue(privateValue)) {
        OPENSSL_cleanse(credential.password.data(), credential.password.size());
        viewerLog(client, "Diffie-Hellman logon refused (modulus = %llu)", static_cast<unsigned long long>(modulus));
        recordSessionEnd(client, SessionEndCause::authenticationFailed, "the agent's Diffie-Hellman group is unusable");
        return false;
    }

    // Message: own public value (8 bytes), user name (256), password (64).
    std::uint8_t message[8 + 256 + 64] = {};
    const std::uint64_t ownPublic = powerModulo(generator, privateValue, modulus);
    const std::uint64_t sharedKey = powerModulo(serverPublic, privateValue, modulus);
    privateValue = 0;
    writeU32(message, static_cast<std::uint32_t>(ownPublic >> 32));
    writeU32(message + 4, static_cast<std::uint32_t>(ownPublic));
    std::uint8_t* const user = message + 8;
    std::uint8_t* const password = message + 8 + 256;
    std::memcpy(user, credential.userName.data(), std::min<std::size_t>(credential.userName.size(), 255));
    std::memcpy(password, credential.password.data(), std::min<std::size_t>(credential.password.size(), 63));
    OPENSSL_cleanse(credential.password.data(), credential.password.size());
    encryptWithSharedKey(user, 256, sharedKey);
    encryptWithSharedKey(password, 64, sharedKey);

    const bool sent = sendBytes(client, message, sizeof message);
    OPENSSL_cleanse(message, sizeof message);
    return sent && readSecurityResult(client);
}

bool authenticate(RfbClient* client) {
    std::uint32_t type = 0;
    if (!receiveU32(client, type)) return false;
    client->securityType = type;
    diagnosticSink("selected security S %d\n", static_cast<int>(type));
    switch (type) {
    case securityFailed: {
        std::string reason;
        if (readReason(client, reason))
            failSession(client, SessionEndCause::authenticationFailed, "KVX connection failed: %s\n", reason.c_str());
        return false;
    }
    case securityNone: diagnosticSink("no auth needed\n"); return true;
    case securityVncAuth: return authenticateWithPassword(client);
    case securityDhLogon: return authenticateWithDhLogon(client);
    case securityTls:
    case securityVeNCrypt: failSession(client, SessionEndCause::authenticationFailed, "TLS is not supported.\n"); return false;
    case securityThirty:
        recordSessionEnd(client, SessionEndCause::authenticationFailed, "security type 30 is not supported");
        return false;
    default:
        failSession(client, SessionEndCause::authenticationFailed, "unknown auth S from KVX server: %d\n",
                    static_cast<int>(type));
        return false;
    }
}

bool readServerInit(RfbClient* client) {
    std::uint8_t init[24];
    if (!receiveBytes(client, init, sizeof init)) return false;
    ServerInitMessage& message = client->serverInitMessage;
    message.framebufferWidth = readU16(init);
    message.framebufferHeight = readU16(init + 2);
    PixelFormat& format = message.format;
    format.bitsPerPixel = init[4];
    format.depth = init[5];
    format.bigEndian = init[6];
    format.trueColour = init[7];
    format.redMax = readU16(init + 8);
    format.greenMax = readU16(init + 10);
    format.blueMax = readU16(init + 12);
    format.redShift = init[14];
    format.greenShift = init[15];
    format.blueShift = init[16];
    message.nameLength = readU32(init + 20);

    if (message.nameLength > maxDesktopNameLength) {
        viewerLog(client, "desktop name too long (bytes = %u, limit = %u)", message.nameLength, maxDesktopNameLength);
        failSession(client, SessionEndCause::malformedMessage, "allocating memory for remote name fail (bytes = %lu)\n",
                    static_cast<unsigned long>(message.nameLength) + 1);
        return false;
    }
    client->serverName.assign(message.nameLength, '\0');
    if (message.nameLength > 0 && !receiveBytes(client, client->serverName.data(), message.nameLength)) return false;
    diagnosticSink("remote name \"%s\"\n", client->serverName.c_str());
    return true;
}

}  // namespace

bool negotiateProtocol(RfbClient* client) {
    char version[versionLength + 1] = {};
    if (!receiveBytes(client, version, versionLength)) return false;
    int serverMajor = 0;
    int serverMinor = 0;
    if (!parseVersion(version, serverMajor, serverMinor)) {
        failSession(client, SessionEndCause::notAnAgent, "not a valid KVX server (%s)\n", printableVersion(version).c_str());
        return false;
    }

    client->clientMessageMask.fill(0);
    client->serverMessageMask.fill(0);
    client->clientMessageMask[0] = 0x7D;  // types 0, 2, 3, 4, 5, 6
    client->serverMessageMask[0] = 0x0F;  // types 0, 1, 2, 3

    if (client->extension) {
        client->extension->serverMajor = serverMajor;
        client->extension->serverMinor = serverMinor;
    }
    client->versionMajor = 3;
    client->versionMinor = 11;
    if (serverMajor >= 3) {
        if (serverMinor == 3) {
            viewerLog(client, "Linux client");
        } else if (serverMinor == 8) {
            viewerLog(client, "MAC OS client");
            client->versionMinor = 6;
            client->encodingList = "tight zrle copyrect zlib";
            client->jpegEnabled = false;
        }
    }
    viewerLog(client, "sv --> %d.%d", client->versionMajor, client->versionMinor);
    diagnosticSink("KVX server supports protocol version %d.%d (viewer %d.%d)\n", serverMajor, serverMinor,
                   client->versionMajor, client->versionMinor);

    char answer[versionLength + 1];
    std::snprintf(answer, sizeof answer, "%.3s %03d.%03d\n", protocolTag(), client->versionMajor, client->versionMinor);
    if (!sendBytes(client, answer, versionLength)) return false;

    if (!authenticate(client)) return false;

    const std::uint8_t clientInit = client->shared ? 1 : 0;
    if (!sendBytes(client, &clientInit, 1)) return false;
    return readServerInit(client);
}

bool openConnection(RfbClient* client) {
    if (!client->extension) standardProtocolTag = true;

    std::uint32_t address = 0;
    if (!resolveHost(client->host, address)) {
        failSession(client, SessionEndCause::connectFailed, "could not resolve '%s'\n", client->host.c_str());
        diagnosticSink("unable to connect to KVX server\n");
        return false;
    }
    if (!connectClient(client, address, client->port)) {
        failSession(client, SessionEndCause::connectFailed, "%s port %d: %s\n", client->host.c_str(), client->port,
                    std::strerror(errno));
        diagnosticSink("unable to connect to KVX server\n");
        return false;
    }
    if (!negotiateProtocol(client)) return false;
    diagnosticSink("connected to KVX server (protocol = %d.%d)\n", client->versionMajor, client->versionMinor);

    client->width = client->serverInitMessage.framebufferWidth;
    client->height = client->serverInitMessage.framebufferHeight;
    if (client->width > maxFrameBufferSide || client->height > maxFrameBufferSide) {
        viewerLog(client, "framebuffer size refused: %dx%d (limit %d)", client->width, client->height,
                  maxFrameBufferSide);
        recordSessionEnd(client, SessionEndCause::screenRefused,
                         "remote screen " + std::to_string(client->width) + " x " + std::to_string(client->height) +
                             " refused: a side is larger than " + std::to_string(maxFrameBufferSide));
        return false;
    }
    if (!client->callbacks.allocateFrameBuffer || !client->callbacks.allocateFrameBuffer(client)) return false;
    if (!negotiateEncodings(client)) return false;
    if (client->requestRect.x < 0) client->requestRect = {0, 0, client->width, client->height};
    const RequestRect& rect = client->requestRect;
    return requestUpdate(client, rect.x, rect.y, rect.w, rect.h, false);
}
