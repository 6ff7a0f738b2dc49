// The window rules of the viewer without a display: menu, scaling and zoom,
// invalidation, pointer translation and the thread hand-offs, through a
// window system that records what it was asked.
#include "DisplayFreeViewer.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Upper limit for waits that should succeed. They return as soon as the result is there, so the
// length costs time only in a failing test.
constexpr auto patience = 10s;

// Created at the first call, which SetUp() makes, so that capturing is on before a viewer logs
// anything. The tests in this process share the one capture.
LogCapture& logs() {
    static LogCapture capture;
    return capture;
}

struct Pointer {
    int x, y;
    std::uint8_t buttons;
    bool operator==(const Pointer&) const = default;
};

// The viewer with its pointer events kept instead of sent.
class TestViewer : public DisplayFreeViewer {
public:
    using DisplayFreeViewer::DisplayFreeViewer;
    // Takes the place of sending. Events arrive on the GUI thread while the test reads from its
    // own, hence the mutex.
    void sendPointer(int x, int y, std::uint8_t buttons) override {
        std::lock_guard guard(lock);
        sent.push_back({x, y, buttons});
    }
    std::vector<Pointer> pointers() {
        std::lock_guard guard(lock);
        // Hands the events over and empties the list, so the next call sees only what came after
        // this one.
        return std::exchange(sent, {});
    }
    void setConnected(bool value) { connected = value; }
    ControlState& state() { return controlState; }
    // Pictures of more pixels than this fail as an exhausted memory would.
    void failPicturesAbove(long pixels) { pictureLimit = pixels; }

protected:
    void allocatePicture(int width, int height) override {
        // Widened to long before multiplying, so the product is not computed in int. A negative
        // limit means no limit. It throws before the base class has changed its picture.
        if (pictureLimit >= 0 && static_cast<long>(width) * height > pictureLimit) throw std::bad_alloc();
        DisplayFreeViewer::allocatePicture(width, height);
    }

private:
    std::mutex lock;
    std::vector<Pointer> sent;
    // Atomic because the test sets it from its own thread while the GUI thread may be running.
    std::atomic<long> pictureLimit{-1};
};

// Each test plays two parts: start() runs the viewer on the thread `gui`, and the test's own
// thread acts as the session. Window and viewer calls made here therefore cross threads as they
// would in a session. Tests that need no running loop build the viewer themselves and leave `gui`
// empty.
class WinViewerTest : public ::testing::Test {
protected:
    void SetUp() override { logs(); }

    // Starts the viewer's GUI thread and waits until its windows exist.
    void start(const std::function<void(ViewerParameters&)>& adjust = {}) {
        auto params = std::make_shared<ViewerParameters>();
        // Starts with "Full Colors" checked; `adjust` runs afterwards and can override it before
        // the viewer sees the parameters.
        params->colorDepth = 100;
        if (adjust) adjust(*params);
        windows = std::make_shared<RecordingWindowSystem>();
        viewer = std::make_shared<TestViewer>(params, windows);
        gui = std::thread([this] { exitCode = viewer->run(); });
        // Without this wait a test could read the menu or the canvas before the GUI thread has
        // made them.
        viewer->waitGUIReady();
    }

    void TearDown() override {
        // Tests that have already joined the thread, or did not start one, skip this. A thread
        // still joinable at destruction would terminate the program.
        if (gui.joinable()) {
            viewer->closeGUI();
            gui.join();
        }
        if (windows) {
            // Read after the join, so window calls made while closing are covered too. `windows`
            // is null if the test ended before creating it.
            EXPECT_THAT(windows->threadViolations(), IsEmpty());
        }
    }

    // Runs fn on the GUI thread, as a window event would.
    void onGui(std::function<void()> fn) { ASSERT_TRUE(windows->sendAndWait(std::move(fn))); }

    // A remote screen of fbWidth x fbHeight arriving in a host area of
    // hostWidth x hostHeight; the session thread's road (this thread).
    void show(int fbWidth, int fbHeight, int hostWidth, int hostHeight) {
        // The host must have its size first, because the resize computes zoom and position from
        // it.
        windows->setHostClientRect({0, 0, hostWidth, hostHeight});
        // The resize is done when this returns, so tests check its results straight away.
        viewer->onFrameBufferResize(fbWidth, fbHeight);
    }

    // A reference to the viewer's own settings: the zoom tests also write through it to set up a
    // starting state.
    ViewerSettings& settings() { return *viewer->getSettings(); }
    int zoomNow() { return settings().zoom; }

    std::shared_ptr<RecordingWindowSystem> windows;
    std::shared_ptr<TestViewer> viewer;
    std::thread gui;
    // Written by the GUI thread, so read it only after the join. The start value differs from the
    // 0 and -1 that the tests expect from run().
    int exitCode = -2;
};

// ---- Windows and menu ------------------------------------------------------

TEST_F(WinViewerTest, MenuItemsInGroupsWithTheirStartingStates) {
    // Depth 16 puts the check on "65536 Colors" instead of "Full Colors".
    start([](ViewerParameters& p) { p.colorDepth = 16; });
    std::vector<std::string> lines;
    for (const auto& e : windows->menu())
        lines.push_back(e.id == 0 ? "-"
                                  : std::to_string(e.id) + " " + e.text + (e.enabled ? "" : " [grey]") +
                                        (e.checked ? " [x]" : ""));
    // The ids are written as numbers, not taken from the menu constants, so renumbering a constant
    // shows up here.
    EXPECT_THAT(lines, ElementsAre("-", "1134 Full Colors", "1135 65536 Colors [x]", "1136 256 Colors", "-",
                                   "1124 Request Refresh", "1129 Task Manager [grey]", "1130 Change Monitor", "-",
                                   "1125 Start Recording", "1126 Stop Recording", "-", "1127 Grab Control [grey]",
                                   "1128 Yield Control [grey]", "-", "1131 Fit Screen", "1132 Zoom In",
                                   "1133 Zoom Out", "-", "1137 Send CTRL+ALT+CANC", "1138 Send CTRL down",
                                   "1139 Send CTRL up", "1140 Send ALT down", "1141 Send ALT up",
                                   "1142 Send SHIFT down", "1143 Send SHIFT up", "1144 Send F8", "-",
                                   "1145 Keep Keyboard (Shift+F8) [x]"));
    EXPECT_EQ(windows->mainWindowTitle(), "HelmixViewer");
    EXPECT_FALSE(viewer->dispatchMenuCommand(0xF020));  // the system's minimise keeps its own handling
}

// A started viewer whose menu items are read as "on" or "grey", with "+x"
// when checked.
class WinViewerMenuTest : public WinViewerTest {
protected:
    void SetUp() override {
        WinViewerTest::SetUp();
        start();
    }

    std::string state(int id) {
        for (const auto& e : windows->menu())
            if (e.id == id) return std::string(e.enabled ? "on" : "grey") + (e.checked ? "+x" : "");
        // A removed item gives a text of its own, so it cannot pass for a grey one.
        return std::string("missing");
    }
};

TEST_F(WinViewerMenuTest, RecordingGreysStartRecordingAndTheColoursUntilItStops) {
    const std::vector<int> colours{menu::fullColors, menu::colors65536, menu::colors256};
    viewer->onStartRecording();
    EXPECT_EQ(state(menu::startRecording), "grey");
    EXPECT_EQ(state(menu::stopRecording), "on");
    // Compares the first four letters only, because the colour in use reads "grey+x".
    for (int id : colours) EXPECT_EQ(state(id).substr(0, 4), "grey") << id;
    viewer->record(false);
    EXPECT_EQ(state(menu::startRecording), "on");
    EXPECT_EQ(state(menu::stopRecording), "grey");
    // The check mark has survived the greying: the state returns as "on+x", not just "on".
    EXPECT_EQ(state(menu::fullColors), "on+x");
}

TEST_F(WinViewerMenuTest, YieldingGreysYieldControlAndOffersGrabControlAndBack) {
    viewer->yieldControl(true);
    EXPECT_EQ(state(menu::yieldControl), "grey");
    EXPECT_EQ(state(menu::grabControl), "on");
    viewer->yieldControl(false);
    EXPECT_EQ(state(menu::yieldControl), "on");
    EXPECT_EQ(state(menu::grabControl), "grey");
}

TEST_F(WinViewerMenuTest, TheCustomerTakingControlBackLeavesTheOperatorWithoutIt) {
    // "Grab Control" starts grey and this call keeps it so; the change to "on" below therefore
    // comes from onControlChanged().
    viewer->yieldControl(false);  // the operator holds control
    viewer->onControlChanged(false);
    EXPECT_EQ(state(menu::yieldControl), "grey");
    EXPECT_EQ(state(menu::grabControl), "on");
}

TEST_F(WinViewerMenuTest, CapabilitiesWithControlEnableYieldControlAndLeaveGrabControl) {
    viewer->onControlChanged(false);  // "Grab Control" offered
    // Set directly, as no agent is there to grant it; onCapabilities() then works from this state.
    // It enables "Yield Control" but does not grey "Grab Control", so both are on.
    viewer->state().hasControl = 1;
    viewer->onCapabilities();
    EXPECT_EQ(state(menu::yieldControl), "on");
    EXPECT_EQ(state(menu::grabControl), "on");
}

TEST_F(WinViewerMenuTest, ConnectedWithoutTheAgentsFeaturesThereIsNoTaskManagerAndNoRecording) {
    // "Start Recording" is enabled at the start, so its grey state comes from this call. "Task
    // Manager" was grey already and has to stay so.
    viewer->onConnected();
    EXPECT_EQ(state(menu::taskManager), "grey");
    EXPECT_EQ(state(menu::startRecording), "grey");
    EXPECT_EQ(state(menu::stopRecording), "on");
}

TEST_F(WinViewerMenuTest, AColourChangeMovesTheCheck) {
    // Depth 8 selects "256 Colors"; the old item must lose its mark, as only one depth is in use.
    viewer->changeColor(8);
    EXPECT_EQ(state(menu::fullColors), "on");
    EXPECT_EQ(state(menu::colors256), "on+x");
}

TEST_F(WinViewerMenuTest, FitScreenIsCheckedAndTheMenuCommandTogglesIt) {
    viewer->fitScreen();
    EXPECT_EQ(state(menu::fitScreen), "on+x");
    EXPECT_TRUE(viewer->isFitMode());
    // The same command through the menu.
    onGui([&] { EXPECT_TRUE(viewer->dispatchMenuCommand(menu::fitScreen)); });
    EXPECT_EQ(state(menu::fitScreen), "on");
}

TEST_F(WinViewerTest, ForeignHostWindowHasNoMainWindowAndNoMenu) {
    // A window handle from outside makes the viewer a child of that window, so it creates only the
    // canvas.
    start([](ViewerParameters& p) { p.nativeWindowHandle = 0x3200007; });
    // Both calls would change menu items; with no menu they have to pass without effect.
    viewer->onStartRecording();
    viewer->fitScreen();
    EXPECT_THAT(windows->menu(), IsEmpty());
    EXPECT_EQ(windows->mainWindowTitle(), "");
    EXPECT_TRUE(windows->canvas().exists);
    show(800, 600, 1000, 900);
    EXPECT_FALSE(windows->mainWindowShown());  // nothing to fit: the host is not ours
}

TEST_F(WinViewerTest, PlaybackWindowHasNoMenuItems) {
    start([](ViewerParameters& p) {
        p.playback = true;
        p.title = "recording.as2";
    });
    EXPECT_EQ(windows->mainWindowTitle(), "recording.as2");
    EXPECT_THAT(windows->menu(), IsEmpty());
}

TEST_F(WinViewerTest, CanvasFailureEndsRunWithMinusOne) {
    auto params = std::make_shared<ViewerParameters>();
    windows = std::make_shared<RecordingWindowSystem>();
    // Must be set before run(), which creates the canvas as it starts.
    windows->failCanvasCreation();
    viewer = std::make_shared<TestViewer>(params, windows);
    // Runs on this thread, so `gui` stays empty and TearDown() has nothing to join.
    EXPECT_EQ(viewer->run(), -1);
    // Has to return after a failed start too, or a session waiting for the windows would hang.
    viewer->waitGUIReady();
    EXPECT_TRUE(viewer->isStopping());
    // The session thread's hand-off finds no GUI and returns.
    std::thread session([&] {
        viewer->onFrameBufferResize(64, 48);
        EXPECT_FALSE(windows->sendAndWait([] {}));
    });
    session.join();
    EXPECT_TRUE(logs().contains("WinViewer::createGUI unable to create canvas"));
}

TEST_F(WinViewerTest, CloseGuiEndsTheLoopWithZero) {
    start();
    viewer->closeGUI();
    // exitCode is set by the GUI thread, so the join comes before it is read.
    gui.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(windows->canvas().exists);
    EXPECT_TRUE(viewer->isStopping());
    // Later requests find no GUI and return at once.
    viewer->requestResize();
    viewer->closeGUI();
}

TEST_F(WinViewerTest, ClosingTheMainWindowStopsTheViewer) {
    start();
    onGui([&] { windows->events().onMainWindowClose(); });
    // No closeGUI() is needed: the close event alone ends run().
    gui.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(viewer->isStopping());
}

// The session thread waits in a hand-off to the GUI thread when the user
// closes the window: the loop ends without running the call, and closing the
// windows releases the waiting thread instead of leaving it blocked.
TEST_F(WinViewerTest, ClosingTheWindowReleasesASessionThreadWaitingForTheGui) {
    start();
    std::promise<void> sessionDone;
    std::thread session;
    // Keeps the GUI thread busy inside this call, so the resize from the new thread has to queue
    // and cannot run before the window closes.
    onGui([&] {
        session = std::thread([&] {
            viewer->onFrameBufferResize(640, 480);
            sessionDone.set_value();
        });
        std::this_thread::sleep_for(100ms);  // the resize is queued behind this call
        windows->events().onMainWindowClose();
    });
    gui.join();
    EXPECT_EQ(exitCode, 0);
    // Checked before the join, so a thread that is still blocked is reported before join() waits
    // for it.
    EXPECT_EQ(sessionDone.get_future().wait_for(patience), std::future_status::ready);
    session.join();
    // The width is 0 until a resize has run, so 0 proves the queued call was dropped, not carried
    // out late.
    EXPECT_EQ(settings().originWidth, 0) << "the resize ran after the window had closed";
}

// ---- Scaling and zoom -------------------------------------------------------

TEST_F(WinViewerTest, FrameBufferResizeScalesAndPlacesTheCanvas) {
    start();
    // The zoom is the smaller of the width and height ratios. 1920 x 1080 in 960 x 540 gives 50
    // both ways. 800 x 600 fits in 1000 x 900 and stays at 100, centred at (1000 - 800) / 2 = 100
    // and (900 - 600) / 2 = 150. In fit mode min(125, 150) = 125 makes it 1000 x 750, placed at
    // top (900 - 750) / 2 = 75.
    const struct {
        int fbWidth, fbHeight, hostWidth, hostHeight;
        bool fit;
        int zoom;
        CanvasRect canvas;
    } cases[] = {
        {1920, 1080, 960, 540, false, 50, {0, 0, 960, 540}},
        {800, 600, 1000, 900, false, 100, {100, 150, 800, 600}},
        {800, 600, 1000, 900, true, 125, {0, 75, 1000, 750}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        // fitScreen() toggles, so it is called only when the mode differs from the one the case
        // wants.
        if (viewer->isFitMode() != c.fit) viewer->fitScreen();
        show(c.fbWidth, c.fbHeight, c.hostWidth, c.hostHeight);
        EXPECT_EQ(zoomNow(), c.zoom);
        EXPECT_EQ(windows->canvas().rect, c.canvas);
        EXPECT_TRUE(windows->mainWindowShown());
    }
    EXPECT_TRUE(logs().contains("resize (origin = 1920 x 1080) (scaled = 960 x 540)"));
}

TEST_F(WinViewerTest, NewBackBufferIsDarkBlueAndReportsWhetherTheScreenFits) {
    start();
    show(64, 48, 1000, 900);
    int w = 0, h = 0;
    const auto pixels = viewer->snapshot(w, h);
    ASSERT_EQ(w * h, 64 * 48);
    // Blue 50 (0x32) with a top byte of 0: the snapshot carries no opacity, unlike the pixels that
    // paint() records.
    EXPECT_EQ(pixels.front(), 0x000032u);
    EXPECT_EQ(viewer->getControlState().remoteFits, 1);
    // Fit mode fills the host: the flag follows the sizes, not the zoom.
    viewer->fitScreen();
    // The ratios are 1562 (1562.5 rounded down) and 1875; the smaller one keeps both sides inside
    // the host.
    EXPECT_EQ(zoomNow(), 1562);  // min(1000 * 100 / 64, 900 * 100 / 48)
    EXPECT_EQ(viewer->getControlState().remoteFits, 1);
    show(1920, 1080, 1000, 900);
    // 1920 x 1080 is larger than the host in both directions, so the flag drops even though fit
    // mode scales the picture to fit.
    EXPECT_EQ(viewer->getControlState().remoteFits, 0);
}

// A picture the window cannot hold ends the session with the reason; the
// window itself goes on (no exception leaves its loop) with no picture.
TEST_F(WinViewerTest, APictureBeyondTheBudgetOrTheMemoryEndsTheSessionNotTheWindow) {
    // At four bytes a pixel, 1024 x 512 needs 2 MiB and is refused by the budget. 300 x 300 needs
    // about a third of a MiB, so it passes the budget but exceeds the limit of 40000 pixels below
    // and fails in the allocation; the message rounds its size up to 1 MiB.
    start([](ViewerParameters& p) { p.screenBudgetMiB = 1; });
    viewer->failPicturesAbove(200 * 200);
    const struct {
        int width, height;
        const char* reason;
    } cases[] = {
        {1024, 512, "remote screen 1024 x 512 refused: its picture needs 2 MiB, more than the 1 MiB allowed for it"},
        {300, 300, "remote screen 300 x 300 refused: its picture of 1 MiB could not be allocated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case starts from a good picture, so the empty snapshot further down is the work of
        // this case and not left over from the one before.
        show(64, 48, 1000, 900);
        int w = 0, h = 0;
        ASSERT_EQ(viewer->snapshot(w, h).size(), 64u * 48u);
        show(c.width, c.height, 1000, 900);
        EXPECT_TRUE(logs().contains(c.reason));
        EXPECT_TRUE(viewer->snapshot(w, h).empty());
        // The snapshot also resets the sizes, which still held 64 and 48 from the call above.
        EXPECT_EQ(w * h, 0);
        // The loop still runs and paints from the empty picture.
        onGui([this] { windows->paint({0, 0, 64, 48}); });
    }
}

// A remote screen of 800 x 600 shown at full size in a host area of
// 1000 x 900.
class ScreenInAHostTest : public WinViewerTest {
protected:
    void SetUp() override {
        WinViewerTest::SetUp();
        start();
        // Leaves the zoom at 100 with the canvas at 100,150, the starting point for the tests
        // built on this fixture.
        show(800, 600, 1000, 900);
    }
};

class WinViewerZoomTest : public ScreenInAHostTest {
protected:
    // The zoom after each of `count` zoomIn commands.
    std::vector<int> zoomInSteps(int count) {
        std::vector<int> seen;
        for (int i = 0; i < count; ++i) {
            viewer->zoomIn();
            seen.push_back(zoomNow());
        }
        return seen;
    }
};

TEST_F(WinViewerZoomTest, ZoomInWithoutABoundStopsAtTheZoomThatFillsTheHost) {
    ASSERT_EQ(zoomNow(), 100);
    // The first zoomIn takes the bound that fills the host (125).
    EXPECT_THAT(zoomInSteps(7), ElementsAre(105, 110, 115, 120, 125, 125, 125));
    EXPECT_EQ(windows->canvas().rect, (CanvasRect{0, 75, 1000, 750}));
}

TEST_F(WinViewerZoomTest, ZoomInStopsAtTheMaximum) {
    // Five steps of 5 lead from 100 to 125; under the new maximum the next ones give 130, 135 and
    // 140, and then stay.
    zoomInSteps(5);  // up to the bound that fills the host
    settings().zoomMax = 140;
    EXPECT_THAT(zoomInSteps(5), ElementsAre(130, 135, 140, 140, 140));
}

TEST_F(WinViewerZoomTest, ZoomOutStopsAtFullSizeEvenFromBelowIt) {
    // Set directly to get below full size. zoomOut() then goes up to 100, not down to 45, because
    // full size is its lower end.
    settings().zoom = 50;
    viewer->zoomOut();
    EXPECT_EQ(zoomNow(), 100);
}

TEST_F(WinViewerZoomTest, AZoomCommandLeavesFitModeFirst) {
    // Turns fit mode on, so the zoom command has something to leave.
    viewer->fitScreen();
    viewer->zoomOut();
    EXPECT_FALSE(viewer->isFitMode());
}

TEST_F(WinViewerTest, ZoomInWithoutRoomToGrowUsesTheFixedCap) {
    start();
    // The host is exactly half the remote size, so the zoom that fills it is 50, the current one.
    // That bound would allow no step at all, so the fixed cap applies and the zoom goes to 55.
    show(1920, 1080, 960, 540);
    ASSERT_EQ(zoomNow(), 50);
    viewer->zoomIn();
    EXPECT_EQ(zoomNow(), 55);
    EXPECT_EQ(settings().zoomMax, WinViewer::fallbackZoomMax);
}

// The bound follows the window down as well as up, and the remote screen.
TEST_F(WinViewerTest, ZoomInBoundFollowsTheWindowAndTheRemoteScreen) {
    start();
    show(800, 600, 1000, 900);
    viewer->zoomIn();
    // The smaller of 1000 * 100 / 800 = 125 and 900 * 100 / 600 = 150.
    ASSERT_EQ(settings().zoomMax, 125);
    windows->setHostClientRect({0, 0, 1600, 1200});
    viewer->requestResize();
    // 1600 x 1200 is twice the remote size in both directions, hence 200.
    EXPECT_EQ(settings().zoomMax, 200);
    windows->setHostClientRect({0, 0, 600, 500});
    viewer->requestResize();
    // 600 x 500 would give min(75, 83) = 75, below full size, so the fixed cap takes over.
    EXPECT_EQ(settings().zoomMax, WinViewer::fallbackZoomMax);
    windows->setHostClientRect({0, 0, 1000, 900});
    viewer->requestResize();
    // The cap does not stick: with room again, the computed bound is back.
    EXPECT_EQ(settings().zoomMax, 125);
    viewer->onFrameBufferResize(400, 300);
    // A smaller remote screen raises the bound: min(1000 * 100 / 400, 900 * 100 / 300) = min(250,
    // 300).
    EXPECT_EQ(settings().zoomMax, 250);
    viewer->onFrameBufferResize(1920, 1080);
    // 1920 x 1080 is larger than the host (min(52, 83) = 52), so the cap is used again.
    EXPECT_EQ(settings().zoomMax, WinViewer::fallbackZoomMax);
}

TEST_F(WinViewerTest, ZoomInBeforeAnyWindowKeepsTheZoom) {
    auto params = std::make_shared<ViewerParameters>();
    windows = std::make_shared<RecordingWindowSystem>();
    viewer = std::make_shared<TestViewer>(params, windows);
    // run() was not called, so there is no window to measure; the command must return without
    // waiting for a GUI thread and leave the zoom alone.
    viewer->zoomIn();
    EXPECT_EQ(zoomNow(), 100);
}

class WinViewerHostResizeTest : public ScreenInAHostTest {
protected:
    void SetUp() override {
        ScreenInAHostTest::SetUp();
        // Drops what the first resize invalidated. The count of paintNow() calls is not reset, so
        // the tests below also rely on that resize not painting at once.
        windows->clearInvalidated();
    }

    // The host area shrunk below the remote size.
    void shrinkHost() {
        // The width decides: min(400 * 100 / 800, 600 * 100 / 600) = 50.
        windows->setHostClientRect({0, 0, 400, 600});
        viewer->requestResize();
    }
};

TEST_F(WinViewerHostResizeTest, WithoutAChangeOfSizeTheCanvasIsOnlyRecentredWithoutARepaint) {
    // Same size, moved by 10,20: the canvas keeps its margins of 100 and 150 and lands at 110,170.
    windows->setHostClientRect({10, 20, 1000, 900});
    onGui([&] { windows->events().onHostResized(); });
    EXPECT_EQ(windows->canvas().rect, (CanvasRect{110, 170, 800, 600}));
    EXPECT_EQ(windows->paintNowCalls(), 0);
    EXPECT_EQ(windows->invalidateCalls(), 0);
}

TEST_F(WinViewerHostResizeTest, ShrinkingBelowTheRemoteSizeRescalesAndRepaintsAtOnce) {
    shrinkHost();
    EXPECT_EQ(zoomNow(), 50);
    // Half of 800 x 600 is 400 x 300, which fills the width and is centred in the height: (600 -
    // 300) / 2 = 150.
    EXPECT_EQ(windows->canvas().rect, (CanvasRect{0, 150, 400, 300}));
    EXPECT_EQ(windows->paintNowCalls(), 1);
    // Invalid areas count from the canvas's own corner, so this one starts at 0,0 although the
    // canvas sits at 0,150.
    EXPECT_EQ(windows->invalidated(), (std::vector<CanvasRect>{{0, 0, 400, 300}}));
}

TEST_F(WinViewerHostResizeTest, AHostWithoutAreaLeavesAUsableZoom) {
    // Brings the zoom to 50 first, so a kept zoom can be told from one reset to 100.
    shrinkHost();
    // Minimised.
    windows->setHostClientRect({0, 0, 0, 0});
    viewer->requestResize();
    // A zoom computed from an empty host would be 0, and mapping canvas positions back to the
    // remote screen divides by the zoom.
    EXPECT_EQ(zoomNow(), 50);
}

TEST_F(WinViewerTest, RequestResizeRunsOnTheGuiThreadBeforeReturning) {
    start();
    show(800, 600, 1000, 900);
    windows->setHostClientRect({0, 0, 1200, 700});
    viewer->requestResize();  // from this thread: sent, and done on return
    EXPECT_EQ(settings().clientWidth, 1200);
    windows->setHostClientRect({0, 0, 1300, 700});
    // On the GUI thread the resize must run directly: queued and waited for, it would wait for the
    // very thread that has to run it.
    onGui([&] {
        viewer->requestResize();  // on the GUI thread: at once
        EXPECT_EQ(settings().clientWidth, 1300);
    });
}

// ---- Drawing -----------------------------------------------------------------

TEST_F(WinViewerTest, InvalidationIsWidenedWhenScaledAndIssuedOnceAtTheEndOfAnUpdate) {
    start();
    show(200, 200, 100, 100);  // zoom 50
    ASSERT_EQ(zoomNow(), 50);
    // The resize has invalidated areas of its own; they must not count below.
    windows->clearInvalidated();

    // Regions are in remote pixels, the expected areas in canvas pixels at half that size. The
    // region at 99,100 covers columns 99 and 100 and so crosses the middle of the 200-pixel
    // screen: its area takes the whole canvas width, but only the lower half of the height.
    const struct {
        int x, y, w, h;
        CanvasRect expected;
    } cases[] = {
        {5, 5, 1, 1, {0, 0, 50, 50}},
        {99, 100, 2, 1, {0, 50, 100, 50}},
        {0, 0, 200, 200, {0, 0, 100, 100}},
    };
    // From here until onDrawEnd() regions are collected, not issued.
    viewer->onDrawBegin(true);
    for (const auto& c : cases) EXPECT_TRUE(viewer->onRegionUpdated(c.x, c.y, c.w, c.h));
    // A region without width is turned down and adds no area to the batch.
    EXPECT_FALSE(viewer->onRegionUpdated(3, 3, 0, 5));
    EXPECT_EQ(windows->invalidateCalls(), 0);
    viewer->onDrawEnd();
    EXPECT_EQ(windows->invalidateCalls(), 1);
    std::vector<CanvasRect> expected;
    for (const auto& c : cases) expected.push_back(c.expected);
    // The three areas come in the order of the updates, neither merged nor dropped, although the
    // last one covers the others.
    EXPECT_EQ(windows->invalidated(), expected);

    // At full size the rectangle is taken as it is, at once outside an update.
    show(200, 200, 400, 400);
    // Cleared again because the resize to full size invalidated the canvas.
    windows->clearInvalidated();
    viewer->onRegionUpdated(5, 6, 7, 8);
    EXPECT_EQ(windows->invalidated(), (std::vector<CanvasRect>{{5, 6, 7, 8}}));
}

TEST_F(WinViewerTest, PaintDrawsTheBackBufferAtTheCurrentScale) {
    start();
    show(200, 200, 400, 400);
    viewer->drawSolidRect(10, 10, 5, 5, 0x12, 0x34, 0x56);
    std::vector<RecordingWindowSystem::PaintCall> calls;
    // The area starts on the corner of the rectangle just drawn, so the recorded first pixel has
    // its colour, with the opacity byte 0xFF added.
    onGui([&] { calls = windows->paint({10, 10, 20, 20}); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].scaled);
    EXPECT_EQ(calls[0].firstPixel, 0xFF123456u);

    show(200, 200, 100, 100);
    // Drawn again after the resize, so the check does not depend on the old picture surviving it.
    viewer->drawSolidRect(10, 10, 5, 5, 0x12, 0x34, 0x56);
    // At zoom 50 the canvas corner 5,5 maps to 10,10 in the back buffer, again the corner of the
    // rectangle.
    onGui([&] { calls = windows->paint({5, 5, 10, 10}); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].scaled);
    EXPECT_EQ(calls[0].zoom, 50);
    EXPECT_EQ(calls[0].firstPixel, 0xFF123456u);

    onGui([&] { calls = windows->paint({5, 5, 0, 10}); });
    // An area without width reaches no draw call and is only logged.
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(logs().contains("WinViewer::onPaint SCARTO 5,5 0 x 10 "));
}

TEST_F(WinViewerTest, HiddenViewerShowsNothing) {
    start([](ViewerParameters& p) { p.hidden = true; });
    show(64, 48, 1000, 900);
    EXPECT_FALSE(windows->mainWindowShown());
    std::vector<RecordingWindowSystem::PaintCall> calls;
    // The event is delivered although no window shows; the viewer itself has to decline to draw.
    onGui([&] { calls = windows->paint({0, 0, 10, 10}); });
    EXPECT_THAT(calls, IsEmpty());
}

// An update that ends without onDrawEnd (the session thread gave up) must
// not leave the drawing lock held once the session has closed the window.
TEST_F(WinViewerTest, SessionEndReleasesAnUnfinishedUpdate) {
    start();
    show(64, 48, 1000, 900);
    // Begin, region and close run on one thread, as in a session that gives up in the middle of an
    // update.
    std::thread session([&] {
        viewer->onDrawBegin(true);
        viewer->onRegionUpdated(0, 0, 8, 8);
        viewer->closeGUI();
    });
    session.join();
    // The snapshot needs the drawing lock, so a lock left held would block it. It runs on a thread
    // of its own so that the wait can have a limit.
    auto painted = std::async(std::launch::async, [&] {
        int w = 0, h = 0;
        return viewer->snapshot(w, h).size();
    });
    ASSERT_EQ(painted.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(painted.get(), 64u * 48u);
    gui.join();
    // The region gathered before the session gave up is still issued. At full size it is passed on
    // unwidened.
    EXPECT_EQ(windows->invalidated().back(), (CanvasRect{0, 0, 8, 8}));
}

TEST_F(WinViewerTest, GuiThreadPaintsBetweenSocketWaitsOfAnUpdate) {
    start();
    show(64, 48, 1000, 900);
    viewer->onDrawBegin(true);
    // While the update holds the lock, a paint waits; a socket wait lets it in.
    auto paint = std::async(std::launch::async, [&] {
        std::vector<RecordingWindowSystem::PaintCall> calls;
        // Runs the paint on the GUI thread and waits for it, so the future becomes ready only when
        // the painting is done.
        windows->sendAndWait([&] { calls = windows->paint({0, 0, 4, 4}); });
        return calls.size();
    });
    // Here the timeout is the expected result: the paint is stuck behind the update.
    EXPECT_EQ(paint.wait_for(50ms), std::future_status::timeout);
    // Gives the lock up for the length of a socket wait, without ending the update.
    viewer->onDrawLock(false);
    ASSERT_EQ(paint.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(paint.get(), 1u);
    // Taken back before the end, so onDrawEnd() finds the lock held as onDrawBegin() left it.
    viewer->onDrawLock(true);
    viewer->onDrawEnd();
}

TEST_F(WinViewerTest, CursorAndClipboardReachTheWindowFromTheSessionThread) {
    start();
    std::thread session([&] {
        // The second pixel is fully transparent but has a colour; it must arrive unchanged, not
        // cleared to 0.
        const std::uint32_t cursor[] = {0xFFFF0000u, 0x0000FF00u};
        viewer->setCursorShape(0, 0, 2, 1, cursor, 8);
        // The accented letter is one Latin-1 byte, E9, and arrives as the two UTF-8 bytes C3 A9;
        // the CR LF becomes a single LF.
        const char text[] = "caf\xE9\r\nbar";
        // One less than the array size, to leave out the closing zero byte.
        viewer->onServerCutText(text, static_cast<int>(sizeof text - 1));
    });
    session.join();
    EXPECT_EQ(windows->cursor(), (std::vector<std::uint32_t>{0xFFFF0000u, 0x0000FF00u}));
    EXPECT_EQ(windows->clipboard(), "caf\xC3\xA9\nbar");
}

// ---- Pointer -------------------------------------------------------------------

TEST_F(WinViewerTest, PointerEventsInRemoteCoordinates) {
    start();
    show(200, 200, 100, 100);  // zoom 50
    viewer->setConnected(true);
    onGui([&] {
        auto& events = windows->events();
        // Canvas position 99 at zoom 50 is 99 * 100 / 50 = 198 on the remote screen.
        events.onPointer(99, 99, 1);
        // A wheel notch is 120, so -240 is two notches down, each sent as a press of button bit 16
        // and a release.
        events.onWheel(10, 10, 0, -240);
        // Half a notch up still sends one click. Bit 8 is added to the held button 4 and taken
        // away again, so the release leaves 4 pressed.
        events.onWheel(10, 10, 4, 60);
        events.onPointer(-1, 5, 0);  // outside the canvas
    });
    EXPECT_EQ(viewer->pointers(), (std::vector<Pointer>{{198, 198, 1},
                                                        {20, 20, 16},
                                                        {20, 20, 0},
                                                        {20, 20, 16},
                                                        {20, 20, 0},
                                                        {20, 20, 4 | 8},
                                                        {20, 20, 4}}));
    viewer->setConnected(false);
    onGui([&] { windows->events().onPointer(1, 1, 1); });
    // pointers() was emptied by the check above, so an empty list means this event was dropped.
    EXPECT_THAT(viewer->pointers(), IsEmpty());
}

TEST_F(WinViewerTest, ViewOnlySendsNoPointer) {
    start([](ViewerParameters& p) { p.viewOnly = true; });
    // Connected on purpose: only the view-only setting can then be the reason that nothing is
    // sent.
    viewer->setConnected(true);
    onGui([&] { windows->events().onPointer(1, 1, 1); });
    EXPECT_THAT(viewer->pointers(), IsEmpty());
}

}  // namespace
