#include "tools/capture/CapturedStreamClient.h"

#include "rfb/FrameBufferOps.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr int framebufferUpdate = 0;

CapturedStreamClient* attachedTo(RfbClient* client) {
    return static_cast<CapturedStreamClient*>(findData(client, viewerTag));
}

}  // namespace

CapturedStreamClient::CapturedStreamClient(int width, int height, const std::vector<std::uint8_t>& stream,
                                           int sampleBits, int pixelBytes)
    : feeder_(stream) {
    client_ = createClient(sampleBits, pixelBytes);
    if (!client_) throw std::runtime_error("createClient failed");
    client_->socket = feeder_.takeClientSocket();
    // The viewer's socket is non-blocking, so reads that find no bytes yet
    // go through the client's own wait.
    if (!makeNonBlocking(client_->socket)) {
        destroyClient(client_);
        throw std::runtime_error("cannot make the socket non-blocking");
    }
    // As the handshake leaves them: the standard client messages allowed,
    // so that the loop's update requests really go out.
    client_->clientMessageMask[0] = 0x7D;  // types 0, 2, 3, 4, 5, 6
    client_->serverMessageMask[0] = 0x0F;  // types 0, 1, 2, 3
    client_->remoteCursor = true;
    client_->acceptsNewFrameBufferSize = true;

    extension_.monitorCount = 1;
    extension_.drawBeginArgument = true;
    extension_.sampleBits = sampleBits;
    extension_.sampleCount = 3;
    extension_.pixelBytes = pixelBytes;
    client_->extension = &extension_;
    installViewer();

    client_->width = width;
    client_->height = height;
    if (!client_->callbacks.allocateFrameBuffer(client_)) {
        destroyClient(client_);
        throw std::runtime_error("framebuffer allocation failed");
    }
}

CapturedStreamClient::~CapturedStreamClient() {
    // Closes the client's socket, which ends the feeder's thread.
    destroyClient(client_);
}

// The notifications the loop makes to the viewer: the drawing ones count
// what was drawn, every other one does nothing.
void CapturedStreamClient::installViewer() {
    ViewerNotifications& n = client_->viewer;
    n.onRegionUpdated = [](RfbClient* client, int, int, int w, int h) {
        CapturedStreamClient* self = attachedTo(client);
        self->rectangleOpen_ = false;
        CapturedMessage& message = self->current_;
        ++message.rectangles;
        message.pixels += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        return true;
    };
    n.onRegionUpdatedDirect = n.onRegionUpdated;
    n.onFrameBufferResize = [](RfbClient*, int, int) {};
    n.onDrawBegin = [](RfbClient*, bool) {};
    n.onDrawEnd = [](RfbClient*) {};
    n.onDrawLock = [](RfbClient*, bool) {};
    n.onRecordPlay = [](RfbClient*) {};
    n.onSolidRegion = [](RfbClient*, int, int, int, int) { return true; };
    n.onSolidRegions = [](RfbClient*, const SolidRegion*, int) {};
    // As the window viewer does: it keeps only the area decoded.
    n.onRunArea = [](RfbClient*, int, int, int, int) { return true; };
    n.onPixelRegion = [](RfbClient*, int, int, int, int) { return true; };
    n.onCopyRegion = [](RfbClient*, int, int, int, int, int, int) { return true; };
    n.onCursorPos = [](RfbClient*, int, int) { return true; };
    n.onCursorShape = [](RfbClient*, int, int, int, int, int) {};
    n.onServerCutText = [](RfbClient*, const char*, std::size_t) {};
    n.clearCache = [](RfbClient*) {};
    // Called before each rectangle is decoded (in place of the default,
    // which does nothing): a failure can then name the rectangle.
    client_->callbacks.softCursorLock = [](RfbClient* client, int x, int y, int w, int h) {
        CapturedStreamClient* self = attachedTo(client);
        self->lastRectangle_ = {x, y, w, h};
        self->rectangleOpen_ = true;
    };
    attachData(client_, viewerTag, this);
}

int CapturedStreamClient::peekByte() {
    if (client_->buffered > 0) return client_->receiveBuffer[client_->receiveOffset];
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(client_->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) return byte;
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd readable{client_->socket, POLLIN, 0};
        ::poll(&readable, 1, -1);
    }
}

bool CapturedStreamClient::atEnd() {
    peeked_ = peekByte();
    return peeked_ < 0;
}

CapturedMessage CapturedStreamClient::next() {
    current_ = CapturedMessage();
    rectangleOpen_ = false;
    ++messages_;
    // The byte atEnd() just saw, when it was asked first.
    const int type = peeked_ != noPeek ? peeked_ : peekByte();
    peeked_ = noPeek;
    current_.update = type == framebufferUpdate;
    current_.ok = processServerMessage(client_);
    if (!current_.ok) current_.error = describeFailure(type);
    return current_;
}

std::string CapturedStreamClient::describeFailure(int type) {
    if (type < 0) return "server message " + std::to_string(messages_) + ": the stream had ended";
    std::string text = "server message " + std::to_string(messages_) + " (type " + std::to_string(type) + ") failed";
    if (current_.update) {
        const Rectangle& r = lastRectangle_;
        text += " after " + std::to_string(current_.rectangles) + " rectangles";
        if (rectangleOpen_)
            text += ", in the one at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
                    "x" + std::to_string(r.h);
    }
    // A hint at a stream cut short (the failure may also be in its last bytes).
    std::uint8_t byte = 0;
    if (::recv(client_->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) text += "; no bytes of the stream were left";
    return text;
}

std::uint32_t CapturedStreamClient::pixel(int x, int y) const {
    const int bytes = client_->allocatedBytesPerPixel;
    std::uint32_t value = 0;
    std::memcpy(&value, client_->pixels + (static_cast<std::size_t>(y) * client_->allocatedWidth + x) * bytes,
                static_cast<std::size_t>(bytes));
    return value;
}
