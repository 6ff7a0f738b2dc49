/*
 * Works out zoom percentages and canvas rectangles in integer arithmetic, where division drops the
 * fraction. A fit ratio from the remote and host sizes leads to the zoom and its upper bound; the
 * zoom then scales lengths and places the canvas. hostChange decides whether a new host size calls
 * for that work again.
 */
#include "winfront/ZoomMath.h"

#include <algorithm>

namespace zoommath {

FitRatio fitRatio(Size remote, Size host) {
    if (remote.width <= 0 || remote.height <= 0) return {};
    // A 1920x1000 screen in a 960x800 host gives 50 and 80, so the ratio is 50.
    const int horizontal = host.width * 100 / remote.width;
    const int vertical = host.height * 100 / remote.height;
    return {horizontal, vertical, std::min(horizontal, vertical)};
}

int fittingZoom(int ratio, bool fitMode) { return ratio <= 100 || fitMode ? ratio : 100; }

int zoomMaxFor(int ratio) { return ratio > 100 ? ratio : fallbackZoomMax; }

int zoomedIn(int zoom, int step, int zoomMax) { return std::min(zoom + step, zoomMax); }

// A zoom already below 100 goes up to 100 here.
int zoomedOut(int zoom, int step) { return std::max(zoom - step, minimumZoom); }

int scaled(int value, int zoom, int zoomBase) {
    if (zoom == zoomBase || zoomBase == 0) return value;
    return value * zoom / zoomBase;
}

int toRemote(int value, int zoom, int zoomBase) {
    if (zoom == zoomBase || zoom <= 0) return value;
    // Truncation keeps this from being an exact inverse of scaled: at zoom 150, 3 becomes 4, which
    // comes back as 2.
    return value * zoomBase / zoom;
}

CanvasRect canvasArea(const CanvasRect& remote, int zoom, int zoomBase) {
    if (zoom == zoomBase || zoomBase <= 0) return remote;
    // Left and top round down to a cell, right and bottom up. At zoom 50, remote 130 to 230 widens
    // to 100 to 300 and gives canvas 50 to 150.
    const auto cellStart = [zoomBase](int value) { return value - value % zoomBase; };
    const int left = cellStart(remote.left) * zoom / zoomBase;
    const int top = cellStart(remote.top) * zoom / zoomBase;
    const int right = cellStart(remote.right() + zoomBase - 1) * zoom / zoomBase;
    const int bottom = cellStart(remote.bottom() + zoomBase - 1) * zoom / zoomBase;
    return {left, top, right - left, bottom - top};
}

CanvasRect centred(const CanvasRect& host, Size canvas) {
    // A canvas larger than the host gets a negative offset: 1000 in 800 starts 100 before the
    // host's left edge.
    return {host.left + (host.width - canvas.width) / 2, host.top + (host.height - canvas.height) / 2, canvas.width,
            canvas.height};
}

CanvasRect canvasRect(const CanvasRect& host, Size remote, int zoom, int zoomBase) {
    return centred(host, {scaled(remote.width, zoom, zoomBase), scaled(remote.height, zoom, zoomBase)});
}

bool remoteFits(Size remote, Size host) { return remote.width < host.width && remote.height < host.height; }

HostChange hostChange(Size oldHost, Size newHost, Size origin, bool fitMode, int zoom, int zoomBase) {
    const int deltaWidth = newHost.width - oldHost.width;
    const int deltaHeight = newHost.height - oldHost.height;
    if (!fitMode && zoom <= 100 && deltaWidth == 0 && deltaHeight == 0) return {.moveOnly = true};

    HostChange change{.comparedWidth = deltaWidth, .comparedHeight = deltaHeight};
    if (deltaWidth < 0 || deltaHeight < 0) {
        change.rescale = true;
    } else {
        change.comparedWidth = origin.width - newHost.width;
        change.comparedHeight = origin.height - newHost.height;
        // Zero counts as not fitting, which matches the strict comparison in remoteFits.
        change.rescale = change.comparedWidth >= 0 || change.comparedHeight >= 0 || zoom != zoomBase;
    }
    if (fitMode || zoom > 100) change.rescale = true;
    return change;
}

}  // namespace zoommath
