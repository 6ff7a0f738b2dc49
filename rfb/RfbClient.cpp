#include "rfb/RfbClient.h"

#include "logging/Logger.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/decoders/Decoders.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char viewerTagObject = 0;

// Default callbacks that hand the event to the viewer when one is attached.
void forwardRegionUpdated(RfbClient* client, int x, int y, int w, int h) {
    if (!viewerAttached(client)) return;
    if (client->extension && client->extension->directDraw) {
        if (client->viewer.onRegionUpdatedDirect) client->viewer.onRegionUpdatedDirect(client, x, y, w, h);
    } else if (client->viewer.onRegionUpdated) {
        client->viewer.onRegionUpdated(client, x, y, w, h);
    }
}

bool forwardCursorPosition(RfbClient* client, int x, int y) {
    if (viewerAttached(client) && client->viewer.onCursorPos) return client->viewer.onCursorPos(client, x, y);
    return true;
}

void forwardCursorShape(RfbClient* client, int xhot, int yhot, int w, int h, int bytesPerPixel) {
    if (viewerAttached(client) && client->viewer.onCursorShape)
        client->viewer.onCursorShape(client, xhot, yhot, w, h, bytesPerPixel);
}

void forwardServerCutText(RfbClient* client, const char* text, std::size_t length) {
    if (length > 0 && viewerAttached(client) && client->viewer.onServerCutText)
        client->viewer.onServerCutText(client, text, length);
}

void ignoreLedState(RfbClient*, int, int) {}
void ignoreBell(RfbClient*) {}
void ignoreSoftCursorLock(RfbClient*, int, int, int, int) {}
void ignoreSoftCursorUnlock(RfbClient*) {}

bool emptyPassword(RfbClient*, std::string& password) {
    password.clear();
    return true;
}

}  // namespace

const ClientDataTag viewerTag = &viewerTagObject;
std::atomic<bool> standardProtocolTag{false};

RfbClient* createClient(int sampleBits, int pixelBytes) {
    auto* client = new (std::nothrow) RfbClient;
    if (!client) {
        diagnosticSink("could not allocate client\n");
        return nullptr;
    }
    client->decoders.reset(createDecoderState());
    if (!client->decoders) {
        diagnosticSink("could not allocate client\n");
        delete client;
        return nullptr;
    }
    client->pixelFormat = pixelFormatFor(sampleBits, pixelBytes);

    RfbCallbacks& callbacks = client->callbacks;
    callbacks.allocateFrameBuffer = defaultAllocateFrameBuffer;
    callbacks.regionUpdated = forwardRegionUpdated;
    callbacks.cursorPosition = forwardCursorPosition;
    callbacks.cursorShape = forwardCursorShape;
    callbacks.serverCutText = forwardServerCutText;
    callbacks.keyboardLedState = ignoreLedState;
    callbacks.bell = ignoreBell;
    callbacks.softCursorLock = ignoreSoftCursorLock;
    callbacks.softCursorUnlock = ignoreSoftCursorUnlock;
    callbacks.copyRectangle = defaultCopyRectangle;
    callbacks.fillRectangle = defaultFillRectangle;
    callbacks.putBitmap = defaultPutBitmap;
    callbacks.passwordProvider = emptyPassword;
    return client;
}

void destroyClient(RfbClient* client) {
    if (!client) return;
    freeFrameBuffer(client);
    if (client->socket >= 0) ::close(client->socket);
    delete client;
}

void recordSessionEnd(RfbClient* client, SessionEndCause cause, std::string detail) {
    if (!client) return;
    std::lock_guard<std::mutex> lock(client->sessionEndLock);
    if (client->sessionEnd.cause != SessionEndCause::none) return;
    // The detail may quote the agent (a refusal's reason): it must stay one
    // line of text in the log.
    for (char& c : detail)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    client->sessionEnd = {cause, std::move(detail)};
}

void failSession(RfbClient* client, SessionEndCause cause, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    diagnosticSink("%s", text);
    std::string detail(text);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
    recordSessionEnd(client, cause, std::move(detail));
}

SessionEnd sessionEndOf(RfbClient* client) {
    std::lock_guard<std::mutex> lock(client->sessionEndLock);
    return client->sessionEnd;
}

void closeConnection(RfbClient* client) {
    if (!client) return;
    recordSessionEnd(client, SessionEndCause::endedByViewer, {});
    // The flag first: a connect that publishes its socket after the load
    // below sees it and gives up by itself.
    client->closing = true;
    if (const int socket = client->socket; socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void attachData(RfbClient* client, ClientDataTag tag, void* data) {
    for (auto& entry : client->clientData) {
        if (entry.first == tag) {
            entry.second = data;
            return;
        }
    }
    client->clientData.emplace_back(tag, data);
}

void* findData(RfbClient* client, ClientDataTag tag) {
    for (const auto& entry : client->clientData)
        if (entry.first == tag) return entry.second;
    return nullptr;
}

void viewerLog(RfbClient* client, const char* format, ...) {
    if (!client || !viewerAttached(client)) return;
    char line[8192];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // A trailing line feed would leave an empty line in the log file.
    std::string message(line);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    try {
        logDebug("Viewer", std::move(message));
    } catch (const std::exception&) {
        // A log that cannot be written must not end the connection.
    }
}

void diagnosticSink(const char*, ...) {}
