#pragma once

#include "winfront/CanvasRect.h"

// The arithmetic of the viewer's zoom and of where its canvas goes in the
// host area: plain values in, plain values out, no window and no state.
// Zoom values are percentages of the remote screen's size, scaled by
// zoom / zoomBase (the base is 100 unless stated).
namespace zoommath {

// The zoom commands never go below full size.
constexpr int minimumZoom = 100;
// The upper bound Zoom In uses when the host area gives none: the remote
// screen does not fit into it with room to spare.
constexpr int fallbackZoomMax = 400;

struct Size {
    int width = 0;
    int height = 0;
};

// How much of the remote screen the host area holds on each side, in
// percent (rounded down), and the smaller of the two: the zoom at which the
// whole remote screen is in view. A remote side without pixels gives 0.
struct FitRatio {
    int horizontal = 0;
    int vertical = 0;
    int ratio = 0;
};
FitRatio fitRatio(Size remote, Size host);

// The zoom the window takes for a fit ratio: the remote screen shrinks to
// fit always, and grows beyond full size only in fit mode. 0 or less when
// no zoom fits (a host without area: not yet shown, minimised).
int fittingZoom(int ratio, bool fitMode);

// Zoom In's upper bound for a fit ratio: the zoom that fills the host area
// when the remote screen fits into it with room to spare, else the fixed cap.
int zoomMaxFor(int ratio);
// One step of Zoom In, never beyond the bound (a zoom above the bound comes
// down to it), and of Zoom Out, never below full size.
int zoomedIn(int zoom, int step, int zoomMax);
int zoomedOut(int zoom, int step);

// A remote length on the canvas, and a canvas coordinate on the remote
// screen (both unchanged at 1:1 or without a usable zoom).
int scaled(int value, int zoom, int zoomBase);
int toRemote(int value, int zoom, int zoomBase);
// The canvas area to repaint for a remote rectangle: widened to whole cells
// of zoomBase remote pixels when scaled, so that the smoothing at the edges
// of the scaled area is repainted too.
CanvasRect canvasArea(const CanvasRect& remote, int zoom, int zoomBase);

// A canvas of the given size centred in the host area (it may overhang it).
CanvasRect centred(const CanvasRect& host, Size canvas);
// The canvas of the remote screen at a zoom, centred in the host area.
CanvasRect canvasRect(const CanvasRect& host, Size remote, int zoom, int zoomBase);
// Whether the remote screen fits strictly inside the host area.
bool remoteFits(Size remote, Size host);

// What a change of the host area asks of the canvas.
struct HostChange {
    // Nothing changed and no zoom: the canvas only moves with the host.
    bool moveOnly = false;
    // The zoom must be worked out again: the area shrank, the remote screen
    // does not fit strictly inside it, the zoom is not 1:1, or fit mode.
    bool rescale = false;
    // What the decision compared, for the log: the change of the area when
    // it shrank, else how far the remote screen overhangs it.
    int comparedWidth = 0;
    int comparedHeight = 0;
};
// oldHost is the area the canvas was placed in, origin the remote size the
// canvas was made for.
HostChange hostChange(Size oldHost, Size newHost, Size origin, bool fitMode, int zoom, int zoomBase);

}  // namespace zoommath
