// The real opview on an X display (ctest runs these under Xvfb): the window
// shows the agent's desktop pixel for pixel, F8 opens the menu, the pointer
// reaches the agent in remote coordinates, the canvas lives inside a foreign
// window when asked, and closing the window ends the program with 0.
#include "X11Desktop.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"
#include "tools/testagent/TestAgent.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

using namespace std::chrono_literals;
using testagent::AgentConnection;

namespace {

constexpr auto patience = 10s;
constexpr std::uint32_t emptyScreen = 0x000032;  // a new remote screen before the first update

class WindowOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("winfrontdisplaytest");
    }

    void SetUp() override {
        if (!desktop.connected()) GTEST_SKIP() << "no X display: these tests run under xvfb-run (see ctest)";
    }

    void startViewer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"--signaling", "127.0.0.1:" + std::to_string(controller.port()), "--color",
                                         "100"};
        args.insert(args.end(), options.begin(), options.end());
        viewer = std::make_unique<ViewerProcess>(OPVIEW_PATH, args);
        ASSERT_TRUE(controller.acceptViewer(patience));
    }

    // The main window and the canvas inside it, once both are on the screen.
    void findWindows() {
        const auto found = desktop.waitForWindowWithChild("HelmixViewer", patience);
        ASSERT_TRUE(found) << "the viewer window has no canvas";
        mainWindow = found->window;
        canvas = found->child;
    }

    // Pixels of the canvas that differ from `expected` (same size).
    std::size_t differingPixels(const std::vector<std::uint32_t>& expected, int width, int height) {
        int w = 0, h = 0;
        const auto shown = desktop.grab(*canvas, w, h);
        if (w != width || h != height) return expected.size();
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) differing += shown[i] != expected[i];
        return differing;
    }

    // The viewer ends by itself with `code` after the window was closed.
    void expectExit(int code) {
        ASSERT_TRUE(mainWindow);
        desktop.requestClose(*mainWindow);
        EXPECT_EQ(viewer->wait(5s), std::optional<int>(code)) << "the viewer did not end after its window closed";
    }
    // The same when another program destroys the window without asking.
    void expectExitAfterDestruction(std::uint64_t window) {
        desktop.destroyWindow(window);
        EXPECT_EQ(viewer->wait(5s), std::optional<int>(0)) << "the viewer did not end after its window was destroyed";
    }

    X11Desktop desktop;
    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};  // the viewer writes its Log folder here
    ControlServer controller;
    std::unique_ptr<ViewerProcess> viewer;
    std::optional<std::uint64_t> mainWindow;
    std::optional<std::uint64_t> canvas;
};

// ---- Against the demo agent ------------------------------------------------

// The viewer connected to a demo agent of 800 x 600; closing the window at
// the end must end it with 0.
class DemoDesktopOnDisplay : public WindowOnDisplay {
protected:
    void SetUp() override {
        WindowOnDisplay::SetUp();
        if (IsSkipped()) return;
        demoagent::AgentOptions options;
        options.width = 800;
        options.height = 600;
        options.framesPerSecond = 25;
        options.log = [](const std::string&) {};
        agent = std::make_unique<demoagent::DemoAgent>(options);
        agent->start();
        ASSERT_NO_FATAL_FAILURE(startViewer());
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent->port()))));
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, patience));
        ASSERT_NO_FATAL_FAILURE(findWindows());
    }

    void TearDown() override {
        if (!mainWindow || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(expectExit(0));
        EXPECT_TRUE(controller.waitForEnd(patience));
    }

    std::unique_ptr<demoagent::DemoAgent> agent;
};

TEST_F(DemoDesktopOnDisplay, ARemoteScreenThatFitsIsShownCentredOnePixelPerScreenPixel) {
    // The window takes three quarters of the screen.
    const auto main = desktop.geometry(*mainWindow);
    const auto shown = desktop.geometry(*canvas);
    ASSERT_TRUE(main && shown);
    EXPECT_EQ(shown->width, 800);
    EXPECT_EQ(shown->height, 600);
    EXPECT_EQ(shown->x - main->x, (main->width - 800) / 2);
    EXPECT_EQ(shown->y - main->y, (main->height - 600) / 2);
}

TEST_F(DemoDesktopOnDisplay, OnceTheAgentStopsTheWindowShowsWhatItSentPixelForPixel) {
    agent->freeze();
    ASSERT_TRUE(X11Desktop::waitUntil([&] { return agent->frozenView().has_value(); }, 5s));
    const demoagent::Frame sent = *agent->frozenView();
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return differingPixels(sent.pixels, 800, 600) == 0; }, 5s))
        << differingPixels(sent.pixels, 800, 600) << " pixels of the window differ from the agent's desktop";
}

TEST_F(DemoDesktopOnDisplay, F8OpensTheWindowMenuAndEscapeClosesIt) {
    if (!haveXdotool()) GTEST_SKIP() << "xdotool missing: the F8 check is skipped";
    ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(*mainWindow)));
    ASSERT_TRUE(xdotool("key F8"));
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return desktop.popupMenuShowing("opview"); }, 5s)) << "F8 opened no menu";
    ASSERT_TRUE(xdotool("key Escape"));
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return !desktop.popupMenuShowing("opview"); }, 5s));
}

// ---- Against a scripted agent ----------------------------------------------

// A remote screen of one colour, sent as a single raw update.
void sendScreen(AgentConnection& connection, int width, int height, std::uint32_t rgb) {
    testagent::Bytes pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 0});
    connection.sendUpdate({testagent::rawRectangle(0, 0, width, height, pixels)});
}

struct Pointer {
    int x, y, buttons;
    bool operator==(const Pointer&) const = default;
};

// The next pointer event with exactly these buttons; reads fail after a
// timeout rather than hang.
Pointer nextPointerWith(AgentConnection& connection, int buttons) {
    for (;;) {
        const auto m = connection.readUntil(testagent::clientPointerEvent);
        if (m.buttons == buttons) return {m.x, m.y, m.buttons};
    }
}

TEST_F(WindowOnDisplay, ScaledWindowSendsClicksAndWheelInRemoteCoordinates) {
    if (!haveXdotool()) GTEST_SKIP() << "xdotool missing";
    // Larger than three quarters of any usual screen: the window shrinks it.
    constexpr int remoteWidth = 2400, remoteHeight = 1500;
    testagent::TestAgent agent;
    ASSERT_NO_FATAL_FAILURE(startViewer());
    ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent.port()))));
    AgentConnection connection = agent.accept();
    testagent::HandshakeOptions handshake;
    handshake.width = remoteWidth;
    handshake.height = remoteHeight;
    connection.handshake(handshake);
    const timeval timeout{10, 0};
    setsockopt(connection.nativeSocket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connection.readUntil(testagent::clientUpdateRequest);
    ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, patience));
    ASSERT_NO_FATAL_FAILURE(findWindows());

    const auto shown = desktop.geometry(*canvas);
    ASSERT_TRUE(shown);
    const int zoom = shown->width * 100 / remoteWidth;
    ASSERT_LT(zoom, 100);
    EXPECT_EQ(shown->height, remoteHeight * zoom / 100) << "zoom " << zoom;
    // Before the first update the canvas shows the new screen's dark blue.
    EXPECT_TRUE(X11Desktop::waitUntil(
        [&] {
            int w = 0, h = 0;
            const auto empty = desktop.grab(*canvas, w, h);
            return !empty.empty() && empty[empty.size() / 2] == emptyScreen;
        },
        5s));

    // The connection is usable once the controlling side answered.
    std::this_thread::sleep_for(300ms);
    const int cx = 150, cy = 90;
    const Pointer expected{cx * 100 / zoom, cy * 100 / zoom, 1};
    ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(*canvas) + " " + std::to_string(cx) + " " +
                        std::to_string(cy) + " click 1"));
    EXPECT_EQ(nextPointerWith(connection, 1), expected);
    EXPECT_EQ(nextPointerWith(connection, 0), (Pointer{expected.x, expected.y, 0}));
    // One wheel notch away from the user: button 4 (mask 8), then released.
    ASSERT_TRUE(xdotool("click 4"));
    EXPECT_EQ(nextPointerWith(connection, 8), (Pointer{expected.x, expected.y, 8}));
    EXPECT_EQ(nextPointerWith(connection, 0), (Pointer{expected.x, expected.y, 0}));

    // Another program destroys the window (not through the window manager).
    ASSERT_NO_FATAL_FAILURE(expectExitAfterDestruction(*mainWindow));
}

TEST_F(WindowOnDisplay, CanvasLivesInsideAForeignWindow) {
    constexpr int remoteWidth = 640, remoteHeight = 480;
    const std::uint64_t host = desktop.createHostWindow(1000, 700);
    testagent::TestAgent agent;
    ASSERT_NO_FATAL_FAILURE(startViewer({"--handle", std::to_string(host)}));
    ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent.port()))));
    AgentConnection connection = agent.accept();
    testagent::HandshakeOptions handshake;
    handshake.width = remoteWidth;
    handshake.height = remoteHeight;
    connection.handshake(handshake);
    connection.readUntil(testagent::clientUpdateRequest);
    sendScreen(connection, remoteWidth, remoteHeight, 0x3366cc);

    std::uint64_t inside = 0;
    ASSERT_TRUE(X11Desktop::waitUntil(
        [&] {
            for (std::uint64_t child : desktop.viewableChildren(host)) {
                const auto g = desktop.geometry(child);
                if (g && g->width == remoteWidth && g->height == remoteHeight) inside = child;
            }
            return inside != 0;
        },
        patience))
        << "no canvas of the remote size inside the host window";
    EXPECT_FALSE(desktop.findWindow("HelmixViewer")) << "a main window exists beside the host";
    const auto hostPlace = desktop.geometry(host);
    const auto canvasPlace = desktop.geometry(inside);
    ASSERT_TRUE(hostPlace && canvasPlace);
    EXPECT_EQ(canvasPlace->x - hostPlace->x, (1000 - remoteWidth) / 2);
    EXPECT_EQ(canvasPlace->y - hostPlace->y, (700 - remoteHeight) / 2);
    canvas = inside;
    const std::vector<std::uint32_t> blue(static_cast<std::size_t>(remoteWidth) * remoteHeight, 0x3366cc);
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return differingPixels(blue, remoteWidth, remoteHeight) == 0; }, 5s));

    // The controlling side ends the session: the viewer leaves with 0.
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::close)));
    EXPECT_EQ(viewer->wait(5s), std::optional<int>(0));
}

}  // namespace
