// Keys and clipboard text through the gateway: opview runs on the test's
// X display (under xvfb-run, with a window manager) and shows an Xvnc
// desktop of its own; xdotool types into opview and the text arrives in a
// window on the server's display; clipboard text goes both ways as Latin-1.
#include "LocalServer.h"
#include "ServerScreen.h"
#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/gateway/Gateway.h"
#include "tools/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Each test gets a full chain of real programs: Xvnc on a free display, a Gateway in the test
// process, and opview, which is told over the control connection to connect to that gateway. SetUp
// builds the chain from the server end forwards, waiting for each stage before it starts the next,
// and ends with opview's window active so that xdotool's keys go there. The tests then act through
// shell commands and poll for the result, since text arrives some time after it was sent. TearDown
// closes the viewer before it stops the server.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class InputOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("gatewayinputtest");
    }

    void SetUp() override {
        if (!desktop.connected()) GTEST_SKIP() << "no X display: this test runs under xvfb-run (see ctest)";
        if (!haveXdotool() || std::system("command -v xclip >/dev/null && command -v Xvnc >/dev/null") != 0)
            GTEST_SKIP() << "xdotool, xclip or Xvnc missing";
        // The process id spreads the starting number over 70 to 89, so test processes running side
        // by side tend not to try the same display first; id 12345 starts at 75.
        serverDisplay = freeDisplay(70 + ::getpid() % 20);
        port = freePort();
        xvnc = std::make_unique<ViewerProcess>(
            "Xvnc", std::vector<std::string>{":" + std::to_string(serverDisplay), "-geometry", "320x240", "-depth",
                                             "24", "-rfbport", std::to_string(port), "-localhost", "-SecurityTypes",
                                             "None", "-nolisten", "tcp"});
        // Xvnc needs time to start, and the transport below connects to this port.
        ASSERT_TRUE(X11Desktop::waitUntil([&] { return portOpen(port); }, 15s));

        auto transport = std::make_unique<ServerTransport>("127.0.0.1", port, 5000ms);
        // The server's opening must be finished first, because the gateway is built from its
        // result and plays its own opening to the viewer.
        VncOpeningResult opened = runVncServerOpening(*transport, {});
        gateway = std::make_unique<Gateway>(std::move(transport), opened);
        viewer = std::make_unique<ViewerProcess>(
            OPVIEW_PATH, std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller.port()),
                                                  "--color", "100"});
        // opview connects back to the controller; only then can it be told the gateway's port.
        ASSERT_TRUE(controller.acceptViewer(10s));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), gateway->port())));
        // The text is built only on failure; the viewer's exit shows as -1 when poll gives no exit
        // code.
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, 10s))
            << "gateway: " << gateway->endReason() << "; viewer exit " << viewer->poll().value_or(-1);
        ASSERT_TRUE(
            X11Desktop::waitUntil([&] { return (mainWindow = desktop.findWindow("HelmixViewer")).has_value(); }, 10s));
        std::this_thread::sleep_for(300ms);
        // xdotool types into whichever window has the focus, so the tests depend on this
        // activation having taken effect.
        ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(*mainWindow)));
    }

    // GoogleTest calls this even when SetUp skipped or failed partway, so each process may be
    // missing. The viewer goes first, while its server still runs, and must exit with 0 after an
    // ordinary close request.
    void TearDown() override {
        if (viewer && mainWindow) {
            desktop.requestClose(*mainWindow);
            EXPECT_EQ(viewer->wait(10s), std::optional<int>(0));
        }
        if (xvnc) xvnc->terminate(2000ms);
    }

    std::string onServer(const std::string& command) {
        return run("DISPLAY=:" + std::to_string(serverDisplay) + " " + command);
    }

    X11Desktop desktop;
    TempDir dir;
    // Must follow dir, whose path it takes when constructed. Being destroyed before dir, it also
    // leaves the folder before that is removed.
    ScopedWorkingDirectory inDir{dir.path()};
    int serverDisplay = 0;
    std::uint16_t port = 0;
    std::unique_ptr<ViewerProcess> xvnc;
    std::unique_ptr<Gateway> gateway;
    ControlServer controller;
    std::unique_ptr<ViewerProcess> viewer;
    // Empty until SetUp finds the window; TearDown uses it to tell whether there is a window to
    // close.
    std::optional<std::uint64_t> mainWindow;
};

TEST_F(InputOnDisplay, KeysTypedIntoTheViewerReachAnApplicationOnTheServer) {
    TypedTextWindow application(":" + std::to_string(serverDisplay));
    ASSERT_TRUE(application.open());
    // Capitals and "!" bring Shift into play. At 30 ms a key the 14 characters take about half a
    // second, well within the wait below.
    ASSERT_TRUE(xdotool("type --delay 30 'Hello, VNC 42!'"));
    // The whole text is compared, so a lost, doubled or reordered key fails the test.
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return application.text() == "Hello, VNC 42!"; }, 5s))
        << "typed: \"" << application.text() << "\"";
}

TEST_F(InputOnDisplay, ClipboardTextGoesBothWaysAsLatin1) {
    // From the server's desktop to the viewer's.
    onServer("printf 'from the server: caf\\303\\251' | xclip -selection clipboard -loops 3 >/dev/null 2>&1 &");
    EXPECT_TRUE(X11Desktop::waitUntil(
        [&] { return run("xclip -o -selection clipboard 2>/dev/null") == "from the server: caf\xC3\xA9"; }, 5s))
        << run("xclip -o -selection clipboard");
    // From the viewer's desktop to the server's.
    ASSERT_EQ(std::system("printf 'to the server: \\303\\274ber' | xclip -selection clipboard"), 0);
    EXPECT_TRUE(X11Desktop::waitUntil(
        [&] {
            // The two bytes are one character in UTF-8, the form xclip is given and returns, while
            // Latin-1 has it as the single byte FC. The literal is split because "be" are hex
            // digits and would otherwise be read as part of the \xBC escape.
            return onServer("xclip -o -selection clipboard 2>/dev/null") ==
                   "to the server: \xC3\xBC"
                   "ber";
        },
        5s))
        << onServer("xclip -o -selection clipboard");
}

}  // namespace
