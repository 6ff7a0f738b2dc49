// The real opview on an X display against agents that try to freeze its
// window or exhaust its memory: one that stops reading while the operator
// types, moves the mouse and pastes 8 MiB; a storm of screen resizes; the
// largest cursor, again and again; a clipboard text of the largest size; a
// flood of clipboard texts. In each the window goes on painting (a new
// picture from the agent reaches the screen) and answering (F8 opens the
// menu), the viewer's memory stays within its bound, and closing the window
// ends the viewer.
#include "X11Desktop.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/testagent/TestAgent.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "rfb/Limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testagent::AgentConnection;

namespace {

// Generous: under the sanitizers, on a loaded machine, handling the largest
// clipboard text takes more than ten seconds; a frozen window never ends.
constexpr auto patience = 60s;
constexpr int screenWidth = 640, screenHeight = 480;
// The viewer's resident memory at its peak, in every scenario: the screen
// budget's 512 MiB is far away at these sizes, so what counts here is the
// clipboard (64 MiB at most, held as received and as the desktop's text)
// and the sanitizers' own share.
constexpr long memoryBoundKiB = 1024 * 1024;

// w x h pixels of one colour in the viewer's pixel format.
testagent::Bytes solidPixels(const PixelFormat& f, int w, int h, std::uint32_t rgb) {
    const std::uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    const std::uint32_t value = (r * f.redMax / 255) << f.redShift | (g * f.greenMax / 255) << f.greenShift |
                                (b * f.blueMax / 255) << f.blueShift;
    const int bytes = f.bitsPerPixel / 8;
    testagent::Bytes pixels;
    pixels.reserve(std::size_t(w) * h * bytes);
    for (int i = 0; i < w * h; ++i)
        for (int k = 0; k < bytes; ++k)
            pixels.push_back(static_cast<std::uint8_t>(value >> (8 * (f.bigEndian ? bytes - 1 - k : k))));
    return pixels;
}

long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:" && status >> value) return value;
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

class HostileAgentOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("hostileagenttest");
    }

    void SetUp() override {
        if (!desktop.connected()) GTEST_SKIP() << "no X display: these tests run under xvfb-run (see ctest)";
        if (!haveXdotool()) GTEST_SKIP() << "xdotool missing";
    }

    // A session with the test agent, the window on the screen, the viewer's
    // pixel format known.
    void connect() {
        viewer = std::make_unique<ViewerProcess>(
            OPVIEW_PATH,
            std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller.port()), "--color", "100"});
        ASSERT_TRUE(controller.acceptViewer(patience));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent.port()))));
        connection = std::make_unique<AgentConnection>(agent.accept());
        connection->timeout = patience;
        testagent::HandshakeOptions handshake;
        handshake.width = screenWidth;
        handshake.height = screenHeight;
        connection->handshake(handshake);
        for (;;) {
            const testagent::ClientMessage message = connection->readClientMessage();
            if (message.type == testagent::clientSetPixelFormat) format = message.format;
            if (message.type == testagent::clientUpdateRequest) break;
        }
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, patience));
        const auto found = desktop.waitForWindowWithChild("HelmixViewer", patience);
        ASSERT_TRUE(found) << "no viewer window with its canvas";
        mainWindow = found->window;
        canvas = found->child;
        // The session takes input once the controlling side has answered.
        std::this_thread::sleep_for(300ms);
    }

    // The agent sends a square of a new colour: the canvas must show it.
    bool windowPaints(std::uint32_t rgb) {
        connection->sendUpdate({testagent::rawRectangle(0, 0, 32, 32, solidPixels(format, 32, 32, rgb))});
        return X11Desktop::waitUntil(
            [&] {
                int w = 0, h = 0;
                const auto shown = desktop.grab(*canvas, w, h);
                return w > 16 && h > 16 && (shown[std::size_t(10) * w + 10] & 0xFFFFFF) == rgb;
            },
            patience);
    }

    // F8 opens the window's menu and Escape closes it again.
    bool windowAnswers() {
        if (!xdotool("key --window " + std::to_string(*canvas) + " F8")) return false;
        if (!X11Desktop::waitUntil([&] { return desktop.popupMenuShowing("opview"); }, patience)) return false;
        xdotool("key Escape");
        return X11Desktop::waitUntil([&] { return !desktop.popupMenuShowing("opview"); }, patience);
    }

    void expectStillPaintingAnsweringAndWithinMemory(std::uint32_t rgb) {
        EXPECT_TRUE(windowPaints(rgb)) << "the window stopped painting";
        EXPECT_TRUE(windowAnswers()) << "the window stopped answering";
        const long peak = peakResidentKiB(viewer->pid());
        std::printf("peak resident memory of the viewer: %ld MiB\n", peak / 1024);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, memoryBoundKiB);
    }

    // Closing the window ends the viewer with 0, whatever the agent does.
    void expectCloseEndsTheViewer() {
        const auto closed = std::chrono::steady_clock::now();
        desktop.requestClose(*mainWindow);
        EXPECT_EQ(viewer->wait(patience), std::optional<int>(0)) << "the viewer did not end after its window closed";
        std::printf("the viewer ended %lld ms after the close\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - closed)
                                               .count()));
    }

    X11Desktop desktop;
    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};  // the viewer writes its Log folder here
    ControlServer controller;
    testagent::TestAgent agent;
    std::unique_ptr<AgentConnection> connection;
    std::unique_ptr<ViewerProcess> viewer;
    PixelFormat format = testagent::defaultServerFormat();
    std::optional<std::uint64_t> mainWindow;
    std::optional<std::uint64_t> canvas;
};

TEST_F(HostileAgentOnDisplay, AgentThatStopsReadingWhileTheOperatorTypesMovesAndPastes8MiB) {
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip missing";
    ASSERT_NO_FATAL_FAILURE(connect());
    // From here the agent reads nothing. 8 MiB of clipboard text fill the
    // socket's buffers many times over; keys and moves queue behind it.
    const auto text = dir.path() / "paste.txt";
    std::ofstream(text) << std::string(8u << 20, 'p');
    ASSERT_EQ(std::system(("xclip -selection clipboard < " + text.string()).c_str()), 0);
    ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(*mainWindow)));
    ASSERT_TRUE(xdotool("type --delay 5 'typing into an agent that does not read'"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(*canvas) + " " + std::to_string(20 + i * 10) + " " +
                            std::to_string(20 + i * 5)));
    expectStillPaintingAnsweringAndWithinMemory(0xCC3311);
    expectCloseEndsTheViewer();
}

TEST_F(HostileAgentOnDisplay, ResizeStorm) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // Each size announced is followed by a little of the new screen; the
    // agent reads the viewer's requests as they come.
    std::thread reader([&] {
        try {
            for (;;) connection->readClientMessage();
        } catch (const testagent::AgentError&) {
        }
    });
    const int sizes[][2] = {{1600, 1200}, {320, 240}, {2560, 1440}, {64, 48}, {screenWidth, screenHeight}};
    for (int i = 0; i < 300; ++i) {
        const auto& size = sizes[i % 5];
        connection->sendResizeFrameBuffer(size[0], size[1]);
        connection->sendUpdate({testagent::rawRectangle(0, 0, 16, 16, solidPixels(format, 16, 16, 0x102030))});
    }
    expectStillPaintingAnsweringAndWithinMemory(0x22AA44);
    expectCloseEndsTheViewer();
    connection->close();
    reader.join();
}

TEST_F(HostileAgentOnDisplay, LargestCursorAgainAndAgain) {
    ASSERT_NO_FATAL_FAILURE(connect());
    constexpr int side = 1024;  // the largest cursor the viewer takes
    const testagent::Bytes pixels = solidPixels(format, side, side, 0xFFFFFF);
    testagent::Bytes body = pixels;
    body.insert(body.end(), std::size_t((side + 7) / 8) * side, 0xFF);
    for (int i = 0; i < 20; ++i)
        connection->sendUpdate({testagent::pseudoRectangle(-239, i % side, i % side, side, side, body)});
    expectStillPaintingAnsweringAndWithinMemory(0x3344DD);
    expectCloseEndsTheViewer();
}

TEST_F(HostileAgentOnDisplay, ClipboardTextOfTheLargestSize) {
    ASSERT_NO_FATAL_FAILURE(connect());
    connection->sendServerCutText(std::string(maxCutTextLength, 'c'));
    expectStillPaintingAnsweringAndWithinMemory(0xDDDD11);
    expectCloseEndsTheViewer();
}

TEST_F(HostileAgentOnDisplay, FloodOfAThousandClipboardTextsASecond) {
    ASSERT_NO_FATAL_FAILURE(connect());
    for (int second = 0; second < 3; ++second) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i)
            connection->sendServerCutText("text " + std::to_string(second * 1000 + i) + std::string(100, 'f'));
        std::this_thread::sleep_until(start + 1s);
    }
    expectStillPaintingAnsweringAndWithinMemory(0x11DDDD);
    expectCloseEndsTheViewer();
}

}  // namespace
