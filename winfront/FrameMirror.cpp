#include "winfront/FrameMirror.h"

#include <algorithm>
#include <climits>
#include <vector>

void FrameMirror::reset(int width, int height, std::uint32_t colour) { backBuffer.reset(width, height, colour); }

void FrameMirror::resize(int width, int height, std::uint32_t colour) {
    if (backBuffer.width() != width || backBuffer.height() != height) backBuffer.reset(width, height, colour);
}

bool FrameMirror::fits(const RfbClient& client) const {
    return client.pixels && backBuffer.width() == client.allocatedWidth &&
           backBuffer.height() == client.allocatedHeight &&
           client.pixelFormat.bitsPerPixel / 8 == client.allocatedBytesPerPixel;
}

void FrameMirror::noteWritten(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    if (right <= left) {
        left = x;
        top = y;
        right = x + w;
        bottom = y + h;
        return;
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + w);
    bottom = std::max(bottom, y + h);
}

void FrameMirror::noteWritten(const SolidRegion* regions, int count) {
    // The batch's bounds first, in registers; then one note.
    int l = INT_MAX, t = INT_MAX, r = INT_MIN, b = INT_MIN;
    for (const SolidRegion* s = regions; s != regions + count; ++s) {
        if (s->w <= 0 || s->h <= 0) continue;
        l = std::min(l, s->x);
        t = std::min(t, s->y);
        r = std::max(r, s->x + s->w);
        b = std::max(b, s->y + s->h);
    }
    if (l < r) noteWritten(l, t, r - l, b - t);
}

FrameMirror::Area FrameMirror::convertWritten(const RfbClient& client) {
    const Area area{left, top, right - left, bottom - top};
    if (area.empty() || !fits(client)) return {};
    right = left;
    if (!converter || !converter->converts(client.pixelFormat)) converter.emplace(client.pixelFormat);
    backBuffer.convertFrom(client.pixels, client.allocatedWidth, client.allocatedHeight, *converter, area.left,
                           area.top, area.width, area.height);
    return area;
}

std::optional<PictureDifference> comparePicture(const std::uint32_t* picture, int width, int height,
                                                std::uint32_t colourMask, const RfbClient& client) {
    const int fbWidth = client.allocatedWidth, fbHeight = client.allocatedHeight;
    const PixelConverter converter(client.pixelFormat);
    if (width != fbWidth || height != fbHeight || !client.pixels ||
        converter.bytesPerPixel() != client.allocatedBytesPerPixel)
        return PictureDifference{0, 0, 0, 0, static_cast<long>(std::max(width, fbWidth)) * std::max(height, fbHeight)};
    std::optional<PictureDifference> difference;
    std::vector<std::uint32_t> expected(static_cast<std::size_t>(width));
    const auto rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(converter.bytesPerPixel());
    for (int y = 0; y < height; ++y) {
        converter.convertRow(client.pixels + static_cast<std::size_t>(y) * rowBytes, expected.data(), width);
        const std::uint32_t* shown = picture + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t a = shown[x] & colourMask, b = expected[static_cast<std::size_t>(x)] & colourMask;
            if (a == b) continue;
            if (!difference) difference = PictureDifference{x, y, a, b, 0};
            ++difference->count;
        }
    }
    return difference;
}
