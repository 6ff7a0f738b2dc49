// The zoom and placement arithmetic of the window, without a window: what
// zoom the viewer takes for a remote screen in a host area, where the
// canvas goes, how far Zoom In and Zoom Out go, and when a change of the
// host area asks for a new zoom.
#include "winfront/ZoomMath.h"

#include <gtest/gtest.h>

namespace {

using namespace zoommath;

constexpr int base = 100;

// The zoom a frame-buffer resize or a host resize settles on, and the
// canvas it places. "before" is the zoom when no zoom fits the host.
TEST(ZoomMathTest, ZoomAndCanvasForARemoteScreenInAHostArea) {
    const struct {
        const char* what;
        Size remote;
        CanvasRect host;
        bool fitMode;
        int before;
        int zoom;
        CanvasRect canvas;
    } cases[] = {
        {"smaller than the host: full size", {800, 600}, {0, 0, 1000, 900}, false, 100, 100, {100, 150, 800, 600}},
        {"smaller, fit mode: grows to fill", {800, 600}, {0, 0, 1000, 900}, true, 100, 125, {0, 75, 1000, 750}},
        {"larger: shrinks to fit", {1920, 1080}, {0, 0, 960, 540}, false, 100, 50, {0, 0, 960, 540}},
        {"larger, fit mode: the same", {1920, 1080}, {0, 0, 960, 540}, true, 100, 50, {0, 0, 960, 540}},
        // 1000 * 100 / 1920 = 52 (rounded down), 1920 * 52 / 100 = 998.
        {"larger on one side only", {1920, 1080}, {0, 0, 1000, 900}, false, 100, 52, {1, 169, 998, 561}},
        {"exact fit", {800, 600}, {0, 0, 800, 600}, false, 50, 100, {0, 0, 800, 600}},
        {"exact fit, fit mode", {800, 600}, {0, 0, 800, 600}, true, 50, 100, {0, 0, 800, 600}},
        {"the host's own origin", {800, 600}, {10, 20, 1000, 900}, false, 100, 100, {110, 170, 800, 600}},
        {"one remote pixel", {1, 1}, {0, 0, 1000, 900}, false, 100, 100, {499, 449, 1, 1}},
        {"one remote pixel, fit mode", {1, 1}, {0, 0, 1000, 900}, true, 100, 90000, {50, 0, 900, 900}},
        {"one pixel in one pixel", {1, 1}, {0, 0, 1, 1}, false, 100, 100, {0, 0, 1, 1}},
        {"a host one pixel wide holds 1 %", {400, 300}, {0, 0, 4, 900}, false, 100, 1, {0, 448, 4, 3}},
        // Below 1 % nothing fits: the zoom stays and the canvas overhangs
        // the host, centred (rounded towards zero).
        {"a host one pixel wide holds under 1 %", {800, 600}, {0, 0, 1, 900}, false, 50, 50, {-199, 300, 400, 300}},
        {"a host without area (minimised)", {800, 600}, {0, 0, 0, 0}, true, 50, 50, {-200, -150, 400, 300}},
        {"a remote screen without pixels", {0, 0}, {0, 0, 1000, 900}, false, 100, 100, {500, 450, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fitted = fittingZoom(fitRatio(c.remote, {c.host.width, c.host.height}).ratio, c.fitMode);
        const int zoom = fitted > 0 ? fitted : c.before;
        EXPECT_EQ(zoom, c.zoom);
        EXPECT_EQ(canvasRect(c.host, c.remote, zoom, base), c.canvas);
    }
}

TEST(ZoomMathTest, FitRatioOnEachSide) {
    const FitRatio r = fitRatio({1920, 1080}, {1000, 900});
    EXPECT_EQ(r.horizontal, 52);
    EXPECT_EQ(r.vertical, 83);
    EXPECT_EQ(r.ratio, 52);
    const FitRatio none = fitRatio({0, 600}, {1000, 900});
    EXPECT_EQ(none.ratio, 0);
    EXPECT_TRUE(remoteFits({800, 600}, {1000, 900}));
    EXPECT_FALSE(remoteFits({800, 600}, {800, 900})) << "an exact fit is no fit with room";
    EXPECT_FALSE(remoteFits({800, 600}, {1000, 600}));
}

TEST(ZoomMathTest, ZoomInBoundFollowsTheHostArea) {
    const struct {
        Size remote, host;
        int zoomMax;
    } cases[] = {
        {{800, 600}, {1000, 900}, 125},
        {{800, 600}, {1600, 1200}, 200},
        {{400, 300}, {1000, 900}, 250},
        // No room to spare: the fixed cap.
        {{800, 600}, {800, 600}, fallbackZoomMax},
        {{800, 600}, {600, 500}, fallbackZoomMax},
        {{800, 600}, {0, 0}, fallbackZoomMax},
        {{0, 0}, {1000, 900}, fallbackZoomMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.remote.width << "x" << c.remote.height << " in " << c.host.width << "x"
                                        << c.host.height);
        EXPECT_EQ(zoomMaxFor(fitRatio(c.remote, c.host).ratio), c.zoomMax);
    }
}

TEST(ZoomMathTest, ZoomStepsStopAtTheBoundAndAtFullSize) {
    EXPECT_EQ(zoomedIn(100, 5, 125), 105);
    EXPECT_EQ(zoomedIn(123, 5, 125), 125);
    EXPECT_EQ(zoomedIn(125, 5, 125), 125);
    EXPECT_EQ(zoomedIn(50, 5, fallbackZoomMax), 55);
    EXPECT_EQ(zoomedOut(125, 5), 120);
    EXPECT_EQ(zoomedOut(103, 5), minimumZoom);
    EXPECT_EQ(zoomedOut(100, 5), minimumZoom);
    EXPECT_EQ(zoomedOut(50, 5), minimumZoom) << "from below full size Zoom Out goes back to it";
}

// Zoomed to the bound of a large window, the window shrinks: the bound
// comes down with it and the next Zoom In brings the zoom down to it.
TEST(ZoomMathTest, ZoomInBoundComesBackDownWhenTheWindowShrinks) {
    const Size remote{800, 600};
    const int largeMax = zoomMaxFor(fitRatio(remote, {1600, 1200}).ratio);
    ASSERT_EQ(largeMax, 200);
    const int zoom = zoomedIn(195, 5, largeMax);
    ASSERT_EQ(zoom, 200);
    const int smallMax = zoomMaxFor(fitRatio(remote, {1000, 900}).ratio);
    EXPECT_EQ(smallMax, 125);
    const int next = zoomedIn(zoom, 5, smallMax);
    EXPECT_EQ(next, 125);
    EXPECT_EQ(canvasRect({0, 0, 1000, 900}, remote, next, base), (CanvasRect{0, 75, 1000, 750}));
}

TEST(ZoomMathTest, LengthsAndPointsBetweenRemoteScreenAndCanvas) {
    EXPECT_EQ(scaled(800, 125, base), 1000);
    EXPECT_EQ(scaled(1, 50, base), 0) << "rounded down";
    EXPECT_EQ(scaled(800, 50, 0), 800) << "no base: unscaled";
    EXPECT_EQ(toRemote(500, 50, base), 1000);
    EXPECT_EQ(toRemote(3, 125, base), 2);
    EXPECT_EQ(toRemote(500, 0, base), 500) << "no zoom: unscaled";
    EXPECT_EQ(toRemote(-1, 50, base), -2);
}

TEST(ZoomMathTest, RepaintAreaCoversWholeScaledCells) {
    const struct {
        CanvasRect remote;
        int zoom, zoomBase;
        CanvasRect canvas;
    } cases[] = {
        {{13, 7, 10, 10}, 100, 100, {13, 7, 10, 10}},
        {{13, 7, 10, 10}, 50, 0, {13, 7, 10, 10}},
        {{150, 150, 10, 10}, 50, 100, {50, 50, 50, 50}},
        // Enlarged, one pixel repaints the whole cell it lies in.
        {{1, 1, 1, 1}, 250, 100, {0, 0, 250, 250}},
        {{99, 0, 2, 100}, 250, 100, {0, 0, 500, 250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.remote.left << "," << c.remote.top << " at " << c.zoom);
        EXPECT_EQ(canvasArea(c.remote, c.zoom, c.zoomBase), c.canvas);
    }
}

// oldHost -> newHost with the canvas made for an 800 x 600 remote screen.
TEST(ZoomMathTest, HostChangeAsksForANewZoomOnlyWhenTheCanvasNeedsOne) {
    const Size origin{800, 600};
    const struct {
        const char* what;
        Size oldHost, newHost;
        bool fitMode;
        int zoom;
        HostChange change;
    } cases[] = {
        {"unchanged at full size", {1000, 900}, {1000, 900}, false, 100, {.moveOnly = true}},
        {"unchanged, shrunk", {400, 300}, {400, 300}, false, 50, {.moveOnly = true}},
        {"unchanged, fit mode", {1000, 900}, {1000, 900}, true, 125, {false, true, -200, -300}},
        {"unchanged, enlarged", {1000, 900}, {1000, 900}, false, 125, {false, true, -200, -300}},
        {"shrank", {1000, 900}, {400, 600}, false, 100, {false, true, -600, -300}},
        {"shrank on one side", {1000, 900}, {1100, 800}, false, 100, {false, true, 100, -100}},
        {"grew, the remote screen fits", {1000, 900}, {1200, 1000}, false, 100, {false, false, -400, -400}},
        {"grew, the remote screen still overhangs", {400, 300}, {600, 500}, false, 50, {false, true, 200, 100}},
        {"grew to an exact fit", {400, 300}, {800, 600}, false, 50, {false, true, 0, 0}},
        // At full size an exact fit on one side is no room: placed again.
        {"grew to the remote height", {1000, 500}, {1000, 600}, false, 100, {false, true, -200, 0}},
        {"grew, shrunk remote screen fits again", {400, 300}, {1000, 900}, false, 50, {false, true, -200, -300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HostChange change = hostChange(c.oldHost, c.newHost, origin, c.fitMode, c.zoom, base);
        EXPECT_EQ(change.moveOnly, c.change.moveOnly);
        EXPECT_EQ(change.rescale, c.change.rescale);
        if (change.moveOnly) continue;
        EXPECT_EQ(change.comparedWidth, c.change.comparedWidth);
        EXPECT_EQ(change.comparedHeight, c.change.comparedHeight);
    }
}

}  // namespace
