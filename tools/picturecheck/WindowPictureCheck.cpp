#include "tools/picturecheck/WindowPictureCheck.h"

#include "rfb/FrameBufferOps.h"

#include <algorithm>

namespace {

const char tagObject = 0;
const ClientDataTag pictureCheckTag = &tagObject;

}  // namespace

WindowPictureCheck::WindowPictureCheck(RfbClient* checked, std::size_t largest)
    : client(checked), maxPixels(largest), previous(checked->viewer) {
    attachData(client, pictureCheckTag, this);
    if (!viewerAttached(client)) {
        attachData(client, viewerTag, this);
        attachedStandIn = true;
    }
    install();
    restart();
}

WindowPictureCheck::~WindowPictureCheck() {
    client->viewer = previous;
    auto& data = client->clientData;
    data.erase(std::remove_if(data.begin(), data.end(),
                              [this](const auto& entry) {
                                  return entry.first == pictureCheckTag ||
                                         (attachedStandIn && entry.first == viewerTag && entry.second == this);
                              }),
               data.end());
}

WindowPictureCheck* WindowPictureCheck::of(RfbClient* client) {
    return static_cast<WindowPictureCheck*>(findData(client, pictureCheckTag));
}

void WindowPictureCheck::restart() {
    const auto pixels = static_cast<std::size_t>(client->allocatedWidth) * static_cast<std::size_t>(client->allocatedHeight);
    const bool followed = active && mirror.picture().width() > 0;
    active = pixels <= maxPixels;
    if (!active) {
        mirror.reset(0, 0, 0);
        return;
    }
    if (!followed) {
        // Nothing of this framebuffer was mirrored: start from it as it is.
        mirror.reset(client->allocatedWidth, client->allocatedHeight, 0);
        mirror.noteWritten(0, 0, client->allocatedWidth, client->allocatedHeight);
        mirror.convertWritten(*client);
        return;
    }
    // As the window does: a new size starts in one colour (here the colour
    // of a zeroed framebuffer pixel), then takes what was decoded since.
    mirror.resize(client->allocatedWidth, client->allocatedHeight, BackBuffer::opaque(0, 0, 0));
    mirror.convertWritten(*client);
    if (comparePending) compare();
}

// The window's routing: the reports of written pixels widen the area, a
// rectangle's end converts it, the end of an update converts the rest.
void WindowPictureCheck::install() {
    ViewerNotifications& n = client->viewer;
    n.onSolidRegion = [](RfbClient* c, int x, int y, int w, int h) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(x, y, w, h);
        return self->previous.onSolidRegion ? self->previous.onSolidRegion(c, x, y, w, h) : w > 0 && h > 0;
    };
    n.onSolidRegions = [](RfbClient* c, const SolidRegion* regions, int count) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(regions, count);
        if (self->previous.onSolidRegions) self->previous.onSolidRegions(c, regions, count);
    };
    // The window keeps only the decoded area, so it takes a ZRLE tile's runs
    // as one area.
    n.onRunArea = [](RfbClient* c, int x, int y, int w, int h) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(x, y, w, h);
        return self->previous.onRunArea ? self->previous.onRunArea(c, x, y, w, h) : w > 0 && h > 0;
    };
    n.onPixelRegion = [](RfbClient* c, int x, int y, int w, int h) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(x, y, w, h);
        return self->previous.onPixelRegion ? self->previous.onPixelRegion(c, x, y, w, h) : w > 0 && h > 0;
    };
    n.onCopyRegion = [](RfbClient* c, int sx, int sy, int w, int h, int dx, int dy) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(dx, dy, w, h);
        return self->previous.onCopyRegion ? self->previous.onCopyRegion(c, sx, sy, w, h, dx, dy) : true;
    };
    n.onRegionUpdated = [](RfbClient* c, int x, int y, int w, int h) {
        WindowPictureCheck* self = of(c);
        self->mirror.convertWritten(*c);
        return self->previous.onRegionUpdated ? self->previous.onRegionUpdated(c, x, y, w, h) : w > 0 && h > 0;
    };
    n.onRegionUpdatedDirect = [](RfbClient* c, int x, int y, int w, int h) {
        WindowPictureCheck* self = of(c);
        self->mirror.noteWritten(x, y, w, h);
        self->mirror.convertWritten(*c);
        return self->previous.onRegionUpdatedDirect ? self->previous.onRegionUpdatedDirect(c, x, y, w, h)
                                                    : w > 0 && h > 0;
    };
    n.onDrawEnd = [](RfbClient* c) {
        WindowPictureCheck* self = of(c);
        self->endUpdate();
        if (self->previous.onDrawEnd) self->previous.onDrawEnd(c);
    };
    n.onFrameBufferResize = [](RfbClient* c, int width, int height) {
        WindowPictureCheck* self = of(c);
        self->restart();
        if (self->previous.onFrameBufferResize) self->previous.onFrameBufferResize(c, width, height);
    };
}

void WindowPictureCheck::endUpdate() {
    if (!active) return;
    mirror.convertWritten(*client);
    compare();
}

// A size change inside the update is announced after its end: the picture
// is compared once it has the new size.
void WindowPictureCheck::compare() {
    comparePending = !mirror.fits(*client);
    if (comparePending) return;
    const BackBuffer& shown = mirror.picture();
    audit.check(shown.data(), shown.width(), shown.height(), 0xFFFFFFFFu, *client);
}
