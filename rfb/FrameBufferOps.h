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
