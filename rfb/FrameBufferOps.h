#pragma once

// The framebuffer and the default output callbacks through which the
// decoders write into it. Every operation checks its rectangle against the
// allocated buffer first.

#include "rfb/RfbClient.h"

#include <cstdint>

// (Re)allocates `pixels` for width x height at the current pixel format; the
// old contents are dropped and the new buffer is zeroed.
bool allocateFrameBuffer(RfbClient* client);
void freeFrameBuffer(RfbClient* client);
// The default allocation callback: allocateFrameBuffer, then the viewer's
// onFrameBufferResize with the new size.
bool defaultAllocateFrameBuffer(RfbClient* client);

// True when (x, y, w, h) lies inside the allocated framebuffer.
bool rectInsideFrameBuffer(const RfbClient* client, int x, int y, int w, int h);

void defaultPutBitmap(RfbClient* client, const std::uint8_t* data, int x, int y, int w, int h);
void defaultFillRectangle(RfbClient* client, int x, int y, int w, int h, std::uint32_t pixel);
void defaultCopyRectangle(RfbClient* client, int srcX, int srcY, int w, int h, int dstX, int dstY);

// True while a viewer is attached under viewerTag: the condition of every
// viewer notification.
bool viewerAttached(RfbClient* client);

// Viewer notifications that the decoders make themselves when they write
// into `pixels` directly.
void notifyPixelRegion(RfbClient* client, int x, int y, int w, int h);
void notifySolidRegion(RfbClient* client, int x, int y, int w, int h);

// Brackets an update with onDrawBegin / onDrawEnd. When the update fails
// half-way the end is still made, so the viewer never keeps its drawing
// lock after the connection has ended.
class DrawBracket {
public:
    explicit DrawBracket(RfbClient* c) : client(c) {
        ExtensionSettings* extension = client->extension;
        if (extension && !extension->directDraw && !extension->inUpdate) {
            extension->inUpdate = true;
            if (viewerAttached(client) && client->viewer.onDrawBegin)
                client->viewer.onDrawBegin(client, extension->drawBeginArgument);
        }
    }
    ~DrawBracket() { end(); }
    DrawBracket(const DrawBracket&) = delete;
    DrawBracket& operator=(const DrawBracket&) = delete;

    void end() {
        ExtensionSettings* extension = client->extension;
        if (extension && !extension->directDraw && extension->inUpdate) {
            extension->inUpdate = false;
            if (viewerAttached(client) && client->viewer.onDrawEnd) client->viewer.onDrawEnd(client);
        }
    }

private:
    RfbClient* client;
};
