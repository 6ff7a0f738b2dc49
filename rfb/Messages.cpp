#include "rfb/RfbClient.h"

#include "rfb/Bytes.h"
#include "rfb/CacheMarkers.h"
#include "rfb/Encodings.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/Limits.h"
#include "rfb/decoders/Decoders.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

enum ServerMessage : std::uint8_t {
    framebufferUpdate = 0,
    setColourMapEntries = 1,
    bell = 2,
    serverCutText = 3,
    resizeFrameBuffer = 4,
    legacyStartRecording = 6,
    textChat = 11,
    palmResize = 15,
    extensionMessage = 145,
    xvpMessage = 250,
};

enum ClientMessage : std::uint8_t {
    setPixelFormat = 0,
    setEncodings = 2,
    framebufferUpdateRequest = 3,
    keyEvent = 4,
    pointerEvent = 5,
    clientCutText = 6,
};

constexpr std::size_t maxEncodings = 64;
constexpr std::uint16_t cacheReportCode = 7;

std::uint16_t clampToU16(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 0xFFFF)); }

void setMaskBit(std::array<std::uint8_t, 32>& mask, int type) {
    mask[static_cast<std::size_t>(type / 8)] |= static_cast<std::uint8_t>(1u << (type % 8));
}

bool maskBit(const std::array<std::uint8_t, 32>& mask, int type) {
    return type >= 0 && type < 256 && (mask[static_cast<std::size_t>(type / 8)] >> (type % 8)) & 1;
}

bool sizeAcceptable(RfbClient* client, int width, int height) {
    if (width <= maxFrameBufferSide && height <= maxFrameBufferSide) return true;
    viewerLog(client, "framebuffer size refused: %dx%d (limit %d)", width, height, maxFrameBufferSide);
    recordSessionEnd(client, SessionEndCause::screenRefused,
                     "remote screen " + std::to_string(width) + " x " + std::to_string(height) +
                         " refused: a side is larger than " + std::to_string(maxFrameBufferSide));
    return false;
}

// ---- Simple server messages ----

bool handleColourMapEntries(RfbClient* client) {
    std::uint8_t header[5];
    if (!receiveBytes(client, header, sizeof header)) return false;
    // The client always uses a true-colour format: the entries are skipped.
    return discardBytes(client, std::uint64_t{6} * readU16(header + 3));
}

// Reads a text whose length is bounded; a longer one is discarded in
// pieces (its bytes still have to leave the stream) and reported as absent.
bool readBoundedText(RfbClient* client, std::uint32_t length, const char* what, std::string& text, bool& kept) {
    kept = length <= maxCutTextLength;
    if (!kept) {
        viewerLog(client, "%s too long (bytes = %u, limit = %u), discarded", what, length, maxCutTextLength);
        return discardBytes(client, length);
    }
    text.assign(length, '\0');
    return length == 0 || receiveBytes(client, text.data(), length);
}

bool handleServerCutText(RfbClient* client) {
    std::uint8_t header[7];
    if (!receiveBytes(client, header, sizeof header)) return false;
    const std::uint32_t length = readU32(header + 3);
    std::string text;
    bool kept = false;
    if (!readBoundedText(client, length, "ServerCutText", text, kept)) return false;
    if (kept && client->callbacks.serverCutText) client->callbacks.serverCutText(client, text.c_str(), length);
    return true;
}

bool handleTextChat(RfbClient* client) {
    std::uint8_t header[7];
    if (!receiveBytes(client, header, sizeof header)) return false;
    const std::uint32_t value = readU32(header + 3);
    if (value == textChatOpen || value == textChatClose || value == textChatFinished) {
        if (client->callbacks.textChat) client->callbacks.textChat(client, value, nullptr);
        return true;
    }
    std::string text;
    bool kept = false;
    if (!readBoundedText(client, value, "TextChat", text, kept)) return false;
    if (kept && client->callbacks.textChat) client->callbacks.textChat(client, value, text.c_str());
    return true;
}

bool resizeTo(RfbClient* client, int width, int height) {
    if (!sizeAcceptable(client, width, height)) return false;
    client->width = width;
    client->height = height;
    client->requestRect = {0, 0, width, height};
    if (!client->callbacks.allocateFrameBuffer || !client->callbacks.allocateFrameBuffer(client)) return false;
    return requestUpdate(client, 0, 0, width, height, false);
}

bool handleResizeFrameBuffer(RfbClient* client) {
    std::uint8_t body[5];
    if (!receiveBytes(client, body, sizeof body)) return false;
    return resizeTo(client, readU16(body + 1), readU16(body + 3));
}

bool handlePalmResize(RfbClient* client) {
    std::uint8_t body[11];
    if (!receiveBytes(client, body, sizeof body)) return false;
    // Desktop size at 1 and 3 is ignored; the buffer size follows.
    return resizeTo(client, readU16(body + 5), readU16(body + 7));
}

bool handleXvp(RfbClient* client) {
    std::uint8_t body[3];
    if (!receiveBytes(client, body, sizeof body)) return false;
    setMaskBit(client->clientMessageMask, xvpMessage);
    setMaskBit(client->serverMessageMask, xvpMessage);
    if (client->callbacks.xvp) client->callbacks.xvp(client, body[1], body[2]);
    return true;
}

// ---- FramebufferUpdate ----

bool readRectangleHeader(RfbClient* client, RectangleHeader& header) {
    std::uint8_t bytes[12];
    if (!receiveBytes(client, bytes, sizeof bytes)) return false;
    header.x = readU16(bytes);
    header.y = readU16(bytes + 2);
    header.w = readU16(bytes + 4);
    header.h = readU16(bytes + 6);
    header.encoding = static_cast<std::int32_t>(readU32(bytes + 8));
    return true;
}

// A desktop size change inside an update. width and height change at once,
// and so does the buffer: later rectangles of the same update are checked
// against, and written into, a buffer of the new size. The viewer hears of
// the new size when the buffer is allocated again at the end of the update.
bool handleNewFrameBufferSize(RfbClient* client, const RectangleHeader& header) {
    diagnosticSink("new frame size: %dx%d\n", header.w, header.h);
    if (!sizeAcceptable(client, header.w, header.h)) return false;
    client->width = header.w;
    client->height = header.h;
    client->requestRect = {0, 0, header.w, header.h};
    if (ExtensionSettings* extension = client->extension) {
        extension->formatPending = true;
        extension->resizedInUpdate = true;
    }
    return allocateFrameBuffer(client);
}

bool handleSupportedMessages(RfbClient* client) {
    std::uint8_t masks[64];
    if (!receiveBytes(client, masks, sizeof masks)) return false;
    std::memcpy(client->clientMessageMask.data(), masks, 32);
    std::memcpy(client->serverMessageMask.data(), masks + 32, 32);
    diagnosticSink("server2client supported messages (bit flags)\n");
    return true;
}

enum class PseudoResult { Handled, Failed, NotPseudo };

PseudoResult handlePseudoEncoding(RfbClient* client, const RectangleHeader& header) {
    auto result = [](bool ok) { return ok ? PseudoResult::Handled : PseudoResult::Failed; };
    switch (header.encoding) {
    case encoding::xCursor:
    case encoding::richCursor:
        return result(decodeCursorShape(client, header.encoding, header.x, header.y, header.w, header.h));
    case encoding::pointerPos:
        return result(!client->callbacks.cursorPosition || client->callbacks.cursorPosition(client, header.x, header.y));
    case encoding::keyboardLedState:
        client->ledStateSeen = true;
        if (client->callbacks.keyboardLedState) client->callbacks.keyboardLedState(client, header.x, 0);
        client->keyboardLedState = header.x;
        return PseudoResult::Handled;
    case encoding::newFbSize: return result(handleNewFrameBufferSize(client, header));
    case encoding::supportedMessages: return result(handleSupportedMessages(client));
    case encoding::supportedEncodings:
    case encoding::serverIdentity: return result(discardBytes(client, static_cast<std::uint64_t>(header.w)));
    default: return PseudoResult::NotPseudo;
    }
}

bool handleRectangle(RfbClient* client, const RectangleHeader& header, int index, int& count, bool& counted) {
    counted = true;
    // UltraZip carries its sub-rectangle count in the header; the decoder
    // checks each sub-rectangle.
    if (header.encoding != encoding::ultraZip &&
        !rectInsideFrameBuffer(client, header.x, header.y, header.w, header.h)) {
        failSession(client, SessionEndCause::malformedMessage, "Rect too large: %dx%d at (%d, %d)\n", header.w, header.h,
                    header.x, header.y);
        return false;
    }
    switch (handleCacheMarker(client, header, index, count)) {
    case MarkerResult::Counted: return true;
    case MarkerResult::NotCounted: counted = false; return true;
    case MarkerResult::NotAMarker: break;
    case MarkerResult::Failed: return false;
    }
    if (client->callbacks.softCursorLock)
        client->callbacks.softCursorLock(client, header.x, header.y, header.w, header.h);
    switch (decodeRectangle(client, header.encoding, header.x, header.y, header.w, header.h)) {
    case DecodeResult::Ok: break;
    case DecodeResult::Failed: return false;
    case DecodeResult::UnknownEncoding:
        failSession(client, SessionEndCause::malformedMessage, "Unknown rect encoding %d\n", header.encoding);
        viewerLog(client, "unsupported rectangle encoding %d%s: connection closed", header.encoding,
                  header.encoding == encoding::zywrle ? " (ZYWRLE)" : "");
        return false;
    }
    if (client->callbacks.softCursorUnlock) client->callbacks.softCursorUnlock(client);
    if (client->callbacks.regionUpdated)
        client->callbacks.regionUpdated(client, header.x, header.y, header.w, header.h);
    return true;
}

void reportEvictions(RfbClient* client) {
    ExtensionSettings* extension = client->extension;
    if (!viewerAttached(client) || !client->viewer.takeEvictedEntries) return;
    const std::vector<std::uint32_t> uids = client->viewer.takeEvictedEntries(client);
    if (!extension->cacheEnabled) return;
    std::vector<std::uint8_t> payload;
    payload.reserve(uids.size() * 4);
    for (std::uint32_t uid : uids)
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(uid >> shift));
    sendExtensionMessage(client, cacheReportCode, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

bool finishUpdate(RfbClient* client) {
    const RequestRect& rect = client->requestRect;
    ExtensionSettings* extension = client->extension;
    bool formatPending = false;
    if (extension) {
        if (extension->sendEvictions.exchange(false)) reportEvictions(client);
        if (extension->resizedInUpdate.exchange(false)) {
            if (viewerAttached(client) && client->viewer.clearCache) client->viewer.clearCache(client);
            if (extension->cacheEnabled && !sendExtensionMessage(client, cacheReportCode, nullptr, 0)) return false;
        }
        formatPending = extension->formatPending;
    }
    if (formatPending) {
        rebuildPixelFormat(client);
        if (!client->callbacks.allocateFrameBuffer || !client->callbacks.allocateFrameBuffer(client)) return false;
        if (!negotiateEncodings(client)) return false;
        if (!requestUpdate(client, rect.x, rect.y, rect.w, rect.h, false)) return false;
    } else if (!requestUpdate(client, rect.x, rect.y, rect.w, rect.h, true)) {
        return false;
    }
    if (client->callbacks.updateFinished) client->callbacks.updateFinished(client);
    return true;
}

bool handleFramebufferUpdate(RfbClient* client) {
    std::uint8_t header[3];
    if (!receiveBytes(client, header, sizeof header)) return false;
    int count = readU16(header + 1);

    DrawBracket bracket(client);
    for (int i = 0; i < count;) {
        RectangleHeader rect;
        if (!readRectangleHeader(client, rect)) return false;
        if (rect.encoding == encoding::lastRect) break;
        translateReplayedRectangle(client, rect, i, count);
        switch (handlePseudoEncoding(client, rect)) {
        case PseudoResult::Handled: ++i; continue;
        case PseudoResult::Failed: return false;
        case PseudoResult::NotPseudo: break;
        }
        bool counted = true;
        if (!handleRectangle(client, rect, i, count, counted)) return false;
        if (counted) ++i;
    }
    bracket.end();
    return finishUpdate(client);
}

// ---- Client messages ----

bool sendClientMessage(RfbClient* client, int type, const void* message, std::size_t length) {
    if (!supportsClientMessage(client, type)) return true;
    return sendBytes(client, message, length);
}

// Index of the first known name that the token begins, compared without
// regard to case; -1 when none.
struct NamedEncoding {
    const char* name;
    std::int32_t number;
};
constexpr NamedEncoding knownEncodings[] = {
    {"raw", encoding::raw},         {"copyrect", encoding::copyRect}, {"tight", encoding::tight},
    {"hextile", encoding::hextile}, {"zlib", encoding::zlib},         {"zlibhex", encoding::zlibHex},
    {"zrle", encoding::zrle},       {"ultra", encoding::ultra},
    {"ultrazip", encoding::ultra},  {"corre", encoding::coRre},       {"rre", encoding::rre},
};

const NamedEncoding* findEncoding(const std::string& token) {
    for (const NamedEncoding& known : knownEncodings)
        if (token.size() <= std::strlen(known.name) && strncasecmp(token.c_str(), known.name, token.size()) == 0)
            return &known;
    return nullptr;
}

}  // namespace

bool supportsClientMessage(const RfbClient* client, int type) { return maskBit(client->clientMessageMask, type); }

bool supportsServerMessage(const RfbClient* client, int type) { return maskBit(client->serverMessageMask, type); }

bool processServerMessage(RfbClient* client) {
    std::uint8_t type = 0;
    client->atMessageStart = true;
    const bool received = receiveBytes(client, &type, 1);
    client->atMessageStart = false;
    if (!received) return false;
    switch (type) {
    case framebufferUpdate: return handleFramebufferUpdate(client);
    case setColourMapEntries: return handleColourMapEntries(client);
    case bell:
        if (client->callbacks.bell) client->callbacks.bell(client);
        return true;
    case serverCutText: return handleServerCutText(client);
    case resizeFrameBuffer: return handleResizeFrameBuffer(client);
    case textChat: return handleTextChat(client);
    case palmResize: return handlePalmResize(client);
    case xvpMessage: return handleXvp(client);
    case legacyStartRecording:
    case extensionMessage:
        if (ORVEL_readHelmixMsg(client, type)) return true;
        break;
    default: break;
    }
    // Nothing can be known about the length of an unknown message: the
    // connection ends at once instead of waiting for bytes that may never
    // come.
    failSession(client, SessionEndCause::malformedMessage, "unknown message from KVX server (type= %d)\n", type);
    return false;
}

bool requestUpdate(RfbClient* client, int x, int y, int w, int h, bool incremental) {
    std::uint8_t message[10];
    message[0] = framebufferUpdateRequest;
    message[1] = incremental ? 1 : 0;
    writeU16(message + 2, clampToU16(x));
    writeU16(message + 4, clampToU16(y));
    writeU16(message + 6, clampToU16(w));
    writeU16(message + 8, clampToU16(h));
    return sendClientMessage(client, framebufferUpdateRequest, message, sizeof message);
}

bool postKey(RfbClient* client, std::uint32_t keysym, bool down) {
    std::uint8_t message[8] = {keyEvent, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
    writeU32(message + 4, keysym);
    return sendClientMessage(client, keyEvent, message, sizeof message);
}

bool postPointer(RfbClient* client, int x, int y, int buttonMask) {
    std::uint8_t message[6] = {pointerEvent, static_cast<std::uint8_t>(buttonMask)};
    writeU16(message + 2, clampToU16(x));
    writeU16(message + 4, clampToU16(y));
    return sendClientMessage(client, pointerEvent, message, sizeof message);
}

bool postClipboard(RfbClient* client, const char* text, std::size_t length) {
    if (!supportsClientMessage(client, clientCutText)) return true;
    std::vector<std::uint8_t> message(8);
    message[0] = clientCutText;
    message.reserve(8 + length);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] != '\r') message.push_back(static_cast<std::uint8_t>(text[i]));
    const std::size_t textLength = message.size() - 8;
    if (textLength > 0xFFFFFFFFu) return false;
    writeU32(message.data() + 4, static_cast<std::uint32_t>(textLength));
    return sendBytes(client, message.data(), message.size());
}

bool sendPixelFormat(RfbClient* client) {
    const PixelFormat& format = client->pixelFormat;
    std::uint8_t message[20] = {setPixelFormat};
    message[4] = format.bitsPerPixel;
    message[5] = format.depth;
    message[6] = format.bigEndian;
    message[7] = format.trueColour;
    writeU16(message + 8, format.redMax);
    writeU16(message + 10, format.greenMax);
    writeU16(message + 12, format.blueMax);
    message[14] = format.redShift;
    message[15] = format.greenShift;
    message[16] = format.blueShift;
    return sendClientMessage(client, setPixelFormat, message, sizeof message);
}

std::vector<std::int32_t> buildEncodingList(RfbClient* client) {
    std::vector<std::int32_t> list;
    bool requestCompression = false;
    bool requestQuality = false;
    bool requestLastRect = false;
    const bool compressionInRange = client->compression >= 0 && client->compression <= 9;
    auto add = [&list](std::int32_t number) {
        if (list.size() < maxEncodings) list.push_back(number);
    };

    const std::string& names = client->encodingList;
    for (std::size_t start = 0; start < names.size();) {
        std::size_t end = names.find(' ', start);
        if (end == std::string::npos) end = names.size();
        const std::string token = names.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        const NamedEncoding* known = findEncoding(token);
        if (!known) {
            diagnosticSink("unknown encoding '%.*s'\n", static_cast<int>(token.size()), token.c_str());
            continue;
        }
        add(known->number);
        if (known->number == encoding::ultra) add(encoding::ultraZip);
        if (known->number == encoding::tight) {
            requestCompression |= compressionInRange;
            requestQuality |= client->jpegEnabled;
            requestLastRect = true;
        } else if (known->number == encoding::zlib || known->number == encoding::zlibHex) {
            requestCompression |= compressionInRange;
        }
    }

    if (requestCompression) add(encoding::compressionLevel0 + client->compression);
    if (requestQuality) {
        if (client->jpegQuality < 0 || client->jpegQuality > 9) client->jpegQuality = 5;
        add(encoding::qualityLevel0 + client->jpegQuality);
    }
    if (client->remoteCursor) {
        add(encoding::xCursor);
        add(encoding::richCursor);
        add(encoding::pointerPos);
    }
    add(encoding::keyboardLedState);
    if (client->acceptsNewFrameBufferSize) add(encoding::newFbSize);
    if (requestLastRect) add(encoding::lastRect);
    add(encoding::supportedMessages);
    add(encoding::supportedEncodings);
    add(encoding::serverIdentity);
    add(encoding::xvp);
    if (const ExtensionSettings* extension = client->extension) {
        if (extension->cacheEnabled) add(encoding::updateCache);
        if (extension->doubleEncoder) add(encoding::doubleEncoder);
    }
    return list;
}

bool sendEncodings(RfbClient* client) {
    const std::vector<std::int32_t> list = buildEncodingList(client);
    std::vector<std::uint8_t> message(4 + 4 * list.size());
    message[0] = setEncodings;
    writeU16(message.data() + 2, static_cast<std::uint16_t>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        writeU32(message.data() + 4 + 4 * i, static_cast<std::uint32_t>(list[i]));
    return sendClientMessage(client, setEncodings, message.data(), message.size());
}

bool negotiateEncodings(RfbClient* client) {
    if (!supportsClientMessage(client, setPixelFormat)) return true;
    if (!sendPixelFormat(client)) return false;
    if (!supportsClientMessage(client, setEncodings)) return true;
    return sendEncodings(client);
}
