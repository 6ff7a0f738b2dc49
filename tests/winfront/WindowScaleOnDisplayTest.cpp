// The real opview on an X display (ctest runs these under Xvfb): the fit
// command and the zoom commands of the window menu scale the agent's desktop
// by the scaling rules, smoothly filtered, and the pointer over the canvas
// shows the agent's cursor shape.
#include "X11CursorImage.h"
#include "X11Desktop.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"
#include "winfront/WindowMenu.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

using namespace std::chrono_literals;

namespace {

// Generous: the suite runs these beside the live VNC servers, and under the
// sanitizers; a wait only lasts this long when something is wrong.
constexpr auto patience = 30s;

int channelOf(std::uint32_t pixel, int shift) { return int(pixel >> shift & 0xFF); }

int largestChannelDifference(std::uint32_t a, std::uint32_t b) {
    int largest = 0;
    for (int shift : {0, 8, 16}) largest = std::max(largest, std::abs(channelOf(a, shift) - channelOf(b, shift)));
    return largest;
}

// The agent's picture as a smooth scaler paints it at width x height:
// bilinear between the source pixels' centres, or, below half size, the
// average of the source area each canvas pixel covers. Shifted by `offset`
// canvas pixels to the right, for the tests' own sanity checks.
std::vector<std::uint32_t> scaledReference(const demoagent::Frame& source, int width, int height, double offset = 0) {
    const double fx = double(width) / source.width, fy = double(height) / source.height;
    std::vector<std::uint32_t> out(std::size_t(width) * height);
    auto at = [&](int x, int y) {
        return source.row(std::clamp(y, 0, source.height - 1))[std::clamp(x, 0, source.width - 1)];
    };
    const bool average = fx < 0.5;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double cx = x - offset;
            double sum[3] = {0, 0, 0};
            if (average) {
                const double x0 = cx / fx, x1 = (cx + 1) / fx, y0 = y / fy, y1 = (y + 1) / fy;
                double total = 0;
                for (int sy = int(std::floor(y0)); sy < int(std::ceil(y1)); ++sy)
                    for (int sx = int(std::floor(x0)); sx < int(std::ceil(x1)); ++sx) {
                        const double w = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                                         (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
                        for (int c = 0; c < 3; ++c) sum[c] += w * channelOf(at(sx, sy), 16 - 8 * c);
                        total += w;
                    }
                for (double& s : sum) s /= total;
            } else {
                const double sx = (cx + 0.5) / fx - 0.5, sy = (y + 0.5) / fy - 0.5;
                const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
                const double ax = sx - ix, ay = sy - iy;
                for (int c = 0; c < 3; ++c) {
                    const int shift = 16 - 8 * c;
                    const double top = (1 - ax) * channelOf(at(ix, iy), shift) + ax * channelOf(at(ix + 1, iy), shift);
                    const double bottom =
                        (1 - ax) * channelOf(at(ix, iy + 1), shift) + ax * channelOf(at(ix + 1, iy + 1), shift);
                    sum[c] = (1 - ay) * top + ay * bottom;
                }
            }
            out[std::size_t(y) * width + x] = std::uint32_t(std::lround(sum[0])) << 16 |
                                              std::uint32_t(std::lround(sum[1])) << 8 | std::uint32_t(std::lround(sum[2]));
        }
    return out;
}

// The share of pixels that differ clearly from the reference. Filters differ
// in rounding and in where exactly they sample, which moves pixels at sharp
// edges by a few levels; a picture at another scale or place moves whole
// edges and every glyph of the desktop's text by much more.
constexpr int clearDifference = 48;

double clearlyDifferentShare(const std::vector<std::uint32_t>& shown, const std::vector<std::uint32_t>& expected) {
    if (shown.size() != expected.size() || shown.empty()) return 1.0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        differing += largestChannelDifference(shown[i], expected[i]) > clearDifference;
    return double(differing) / double(shown.size());
}

// A scaled picture passes at up to this share. Measured on this desktop
// under Xvfb: none at the right scale and place; 1.7 to 4 % one canvas pixel
// to the side, 19 to 46 % one zoom step off (the tests check that these
// stay well above the limit, so the comparison keeps its teeth).
constexpr double acceptedShare = 0.005;

class WindowScaleOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("winfrontscaletest");
    }

    void SetUp() override {
        if (!desktop.connected()) GTEST_SKIP() << "no X display: these tests run under xvfb-run (see ctest)";
        if (!haveXdotool()) GTEST_SKIP() << "xdotool missing";
    }

    // A demo agent of the given size, frozen once the viewer shows it.
    void startSession(int width, int height) {
        demoagent::AgentOptions options;
        options.width = width;
        options.height = height;
        options.framesPerSecond = 25;
        options.log = [](const std::string&) {};
        agent = std::make_unique<demoagent::DemoAgent>(options);
        agent->start();
        viewer = std::make_unique<ViewerProcess>(
            OPVIEW_PATH, std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller.port()),
                                                  "--color", "100"});
        ASSERT_TRUE(controller.acceptViewer(patience));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent->port()))));
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, patience));
        const auto found = desktop.waitForWindowWithChild("HelmixViewer", patience);
        ASSERT_TRUE(found) << "no viewer window with its canvas on the screen";
        mainWindow = found->window;
        canvas = found->child;
        // The first full update has reached the viewer by now (it answered
        // with its ready message); after the freeze nothing changes.
        agent->freeze();
        ASSERT_TRUE(X11Desktop::waitUntil([&] { return agent->frozenView().has_value(); }, patience));
        sent = *agent->frozenView();
    }

    // The zoom the scaling rules give the remote screen in the main window:
    // the smaller of the two ratios, above 100 % only when fitting.
    int fittingZoom(bool fitMode) {
        const auto client = desktop.geometry(*mainWindow);
        const int proposed = std::min(client->width * 100 / sent.width, client->height * 100 / sent.height);
        return proposed <= 100 || fitMode ? proposed : 100;
    }

    // Waits until the canvas has the size of the remote screen at `zoom`
    // and sits centred in the main window.
    void expectCanvasAt(int zoom) {
        const int width = sent.width * zoom / 100, height = sent.height * zoom / 100;
        std::optional<X11Geometry> shown, host;
        const bool placed = X11Desktop::waitUntil(
            [&] {
                shown = desktop.geometry(*canvas);
                host = desktop.geometry(*mainWindow);
                return shown && host && shown->width == width && shown->height == height &&
                       shown->x - host->x == (host->width - width) / 2 && shown->y - host->y == (host->height - height) / 2;
            },
            patience);
        ASSERT_TRUE(placed) << "zoom " << zoom << ": expected " << width << "x" << height << ", canvas "
                            << (shown ? std::to_string(shown->width) + "x" + std::to_string(shown->height) : "?")
                            << " at " << (shown && host ? shown->x - host->x : -1) << ","
                            << (shown && host ? shown->y - host->y : -1);
    }

    std::vector<std::uint32_t> grabCanvas() {
        int w = 0, h = 0;
        return desktop.grab(*canvas, w, h);
    }

    // At 100 % the canvas shows the agent's picture pixel for pixel.
    void expectOneToOne() {
        ASSERT_NO_FATAL_FAILURE(expectCanvasAt(100));
        EXPECT_TRUE(X11Desktop::waitUntil([&] { return grabCanvas() == sent.pixels; }, patience))
            << "the canvas at 100 % differs from the agent's picture";
    }

    // The canvas shows the agent's picture at `zoom`, smoothly scaled: close
    // to the reference, and clearly further from the same picture one pixel
    // to the side or one zoom step smaller.
    void expectScaled(int zoom) {
        ASSERT_NO_FATAL_FAILURE(expectCanvasAt(zoom));
        const int width = sent.width * zoom / 100, height = sent.height * zoom / 100;
        const auto expected = scaledReference(sent, width, height);
        double share = 1.0;
        X11Desktop::waitUntil(
            [&] {
                share = clearlyDifferentShare(grabCanvas(), expected);
                return share <= acceptedShare;
            },
            patience);
        EXPECT_LE(share, acceptedShare) << "zoom " << zoom << ": the canvas is not the agent's picture at that scale";
        const auto shown = grabCanvas();
        const double shifted = clearlyDifferentShare(shown, scaledReference(sent, width, height, 1.0));
        const auto smaller = scaledReference(sent, sent.width * (zoom - 5) / 100, sent.height * (zoom - 5) / 100);
        std::vector<std::uint32_t> smallerOnCanvas(shown.size(), 0);
        const int smallerWidth = sent.width * (zoom - 5) / 100;
        for (std::size_t i = 0; i < smaller.size(); ++i)
            smallerOnCanvas[(i / smallerWidth) * width + i % smallerWidth] = smaller[i];
        const double rescaled = clearlyDifferentShare(shown, smallerOnCanvas);
        std::cout << "zoom " << zoom << ": " << share * 100 << " % of the pixels clearly differ; one pixel to the side "
                  << shifted * 100 << " %, one step smaller " << rescaled * 100 << " %" << std::endl;
        EXPECT_GT(shifted, 2 * acceptedShare) << "the comparison cannot tell a picture one pixel off";
        EXPECT_GT(rescaled, 2 * acceptedShare) << "the comparison cannot tell a picture one zoom step off";
    }

    // Chooses a window menu item with the keyboard as an operator would: F8
    // opens the menu, Up from the bottom walks to the item (no item below
    // the zoom commands is ever greyed), Return chooses it.
    void chooseMenuItem(menu::Command id) {
        const auto item = std::find_if(menu::items.begin(), menu::items.end(), [&](const menu::Item& i) { return i.id == id; });
        ASSERT_NE(item, menu::items.end());
        const long stepsUp = menu::items.end() - item;
        ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(*mainWindow)));
        ASSERT_TRUE(xdotool("key F8"));
        ASSERT_TRUE(X11Desktop::waitUntil([&] { return desktop.popupMenuShowing("opview"); }, patience)) << "F8 opened no menu";
        std::string keys;
        for (long i = 0; i < stepsUp; ++i) keys += " Up";
        ASSERT_TRUE(xdotool("key --delay 20" + keys + " Return"));
        ASSERT_TRUE(X11Desktop::waitUntil([&] { return !desktop.popupMenuShowing("opview"); }, patience));
    }

    void expectExit() {
        desktop.requestClose(*mainWindow);
        EXPECT_EQ(viewer->wait(patience), std::optional<int>(0));
    }

    X11Desktop desktop;
    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};  // the viewer writes its Log folder here
    ControlServer controller;
    std::unique_ptr<demoagent::DemoAgent> agent;
    std::unique_ptr<ViewerProcess> viewer;
    std::optional<std::uint64_t> mainWindow;
    std::optional<std::uint64_t> canvas;
    demoagent::Frame sent;
};

TEST_F(WindowScaleOnDisplay, FitAndTheZoomCommandsScaleTheDesktop) {
    // Smaller than the window: shown at 100 %, enlarged only on request.
    ASSERT_NO_FATAL_FAILURE(startSession(800, 600));
    ASSERT_NO_FATAL_FAILURE(expectOneToOne());

    // The controlling application's fit request fills the window.
    const int fitted = fittingZoom(true);
    ASSERT_GT(fitted, 105);
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::fitScreen)));
    ASSERT_NO_FATAL_FAILURE(expectScaled(fitted));
    // Asked again, fitting ends and the screen is back at full size.
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::fitScreen)));
    ASSERT_NO_FATAL_FAILURE(expectOneToOne());

    // The menu's zoom commands step by 5 % and never below full size.
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::zoomIn));
    ASSERT_NO_FATAL_FAILURE(expectScaled(105));
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::zoomIn));
    ASSERT_NO_FATAL_FAILURE(expectScaled(110));
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::zoomOut));
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::zoomOut));
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::zoomOut));
    ASSERT_NO_FATAL_FAILURE(expectOneToOne());
    // The menu's fit command does what the controlling side's did.
    ASSERT_NO_FATAL_FAILURE(chooseMenuItem(menu::fitScreen));
    ASSERT_NO_FATAL_FAILURE(expectScaled(fitted));

    ASSERT_NO_FATAL_FAILURE(expectExit());
}

// A demo desktop of 2000 x 1200, larger than the window; closing the window
// at the end must end the viewer with 0.
class LargerDesktopOnDisplay : public WindowScaleOnDisplay {
protected:
    void SetUp() override {
        WindowScaleOnDisplay::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startSession(2000, 1200));
    }

    void TearDown() override {
        if (!mainWindow || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(expectExit());
    }
};

TEST_F(LargerDesktopOnDisplay, IsShrunkToFitByBilinearFiltering) {
    const int shrunk = fittingZoom(false);
    ASSERT_LT(shrunk, 100);
    ASSERT_GE(shrunk * 2, 100);
    ASSERT_NO_FATAL_FAILURE(expectScaled(shrunk));
}

TEST_F(LargerDesktopOnDisplay, BelowHalfSizeIsPaintedFromAnAveragedCopyAfterTheOperatorsResize) {
    ASSERT_TRUE(xdotool("windowsize --sync " + std::to_string(*mainWindow) + " 700 420"));
    const int small = fittingZoom(false);
    ASSERT_LT(small * 2, 100);
    ASSERT_NO_FATAL_FAILURE(expectScaled(small));
}

TEST_F(LargerDesktopOnDisplay, OverTheCanvasThePointerHasTheAgentsCursorShape) {
    // Its pixels where the agent's mask is set, transparent elsewhere, the
    // same hotspot.
    X11CursorReader cursors;
    ASSERT_TRUE(cursors.available()) << "the X server has no XFIXES extension";
    ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(*canvas) + " 40 40"));
    const demoagent::CursorShape& expected = demoagent::demoCursor();
    std::optional<CursorImage> shown;
    const bool agentsShape = X11Desktop::waitUntil(
        [&] {
            shown = cursors.current();
            return shown && shown->width == expected.width && shown->height == expected.height;
        },
        patience);
    ASSERT_TRUE(agentsShape) << "the pointer over the canvas is " << (shown ? shown->width : 0) << "x"
                             << (shown ? shown->height : 0) << ", not the agent's " << expected.width << "x"
                             << expected.height;
    EXPECT_EQ(shown->hotX, expected.hotX);
    EXPECT_EQ(shown->hotY, expected.hotY);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
        const std::uint32_t want = expected.mask[i] ? 0xFF000000u | expected.pixels[i] : 0;
        wrong += (expected.mask[i] ? shown->argb[i] : shown->argb[i] & 0xFF000000u) != want;
    }
    EXPECT_EQ(wrong, 0u) << "cursor pixels differ from the agent's shape";
}

}  // namespace
