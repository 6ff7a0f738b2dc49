#pragma once

// A viewer core over real sockets: a controlling side (ControlServer), a
// test agent, and the display-free viewer, wired as opview wires them.
#include "control/IPCMsg.h"
#include "support/LogCapture.h"
#include "tools/controller/ControlServer.h"
#include "tools/testagent/TestAgent.h"
#include "DisplayFreeViewer.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using testagent::AgentConnection;
using testagent::HandshakeOptions;
using testagent::TestAgent;

namespace sessiontest {

constexpr auto patience = 10s;
// A back-buffer pixel the agent has not drawn yet (as snapshots show it,
// without the alpha byte): the dark blue of a new remote screen.
constexpr std::uint32_t untouched = WinViewer::emptyScreenColour & 0x00FFFFFFu;

inline std::uint16_t unusedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

inline IPCRawMsg request(std::uint16_t code, std::vector<std::uint8_t> payload = {}) { return IPCRawMsg(code, payload); }

// A viewer with its control thread and its "window" thread, as runViewer
// starts them; the destructor closes the window and joins both.
class RunningViewer {
public:
    explicit RunningViewer(std::shared_ptr<ViewerParameters> params)
        : viewer(std::make_shared<DisplayFreeViewer>(std::move(params))) {
        gui = std::thread([this] { exitCode = viewer->run(); });
        control = std::thread([this] { viewer->runControlSession(); });
    }
    ~RunningViewer() { shutDown(); }

    void shutDown() {
        viewer->closeGUI();
        if (gui.joinable()) gui.join();
        if (control.joinable()) control.join();
        viewer->waitSessionEnd(patience);
    }
    // Waits until the controller's answer has made the viewer forward input.
    bool waitConnected() {
        for (int i = 0; i < 500 && !viewer->isConnected(); ++i) std::this_thread::sleep_for(10ms);
        return viewer->isConnected();
    }
    bool controlThreadEnds() {
        // The control thread ends by itself on the roads tested here.
        for (int i = 0; i < 1000 && !controlDone(); ++i) std::this_thread::sleep_for(10ms);
        return controlDone();
    }

    std::shared_ptr<DisplayFreeViewer> viewer;
    int exitCode = -2;

private:
    bool controlDone() {
        if (!control.joinable()) return true;
        if (!viewer->isStopping()) return false;
        control.join();
        return true;
    }
    std::thread gui;
    std::thread control;
};

inline std::shared_ptr<ViewerParameters> paramsFor(std::uint16_t controlPort) {
    auto p = std::make_shared<ViewerParameters>();
    p->controlHost = "127.0.0.1";
    p->controlPort = controlPort;
    p->colorDepth = 100;
    return p;
}

// Connects the viewer to the agent: connect request, handshake, and the
// client's opening messages.
inline AgentConnection connectSession(ControlServer& control, TestAgent& agent,
                                      const HandshakeOptions& options = HandshakeOptions()) {
    EXPECT_TRUE(control.send(IPCConnectMsg(0x7F000001, static_cast<std::uint16_t>(agent.port()))));
    AgentConnection connection = agent.accept();
    connection.handshake(options);
    connection.readUntil(testagent::clientUpdateRequest);
    return connection;
}

// The usual arrangement: a controlling side, an agent, and a viewer that the
// controlling side has connected to the agent (past the client's opening
// messages). Members are released in reverse order: agent connection,
// viewer, agent, controlling side.
struct LiveSession {
    struct Options {
        ControlServerOptions control;
        HandshakeOptions handshake;
        std::function<void(ViewerParameters&)> adjust;
    };

    explicit LiveSession(const Options& options = {}) : control(options.control) {
        auto params = paramsFor(control.port());
        if (options.adjust) options.adjust(*params);
        running = std::make_unique<RunningViewer>(params);
        EXPECT_TRUE(control.acceptViewer(patience));
        connection.emplace(connectSession(control, agent, options.handshake));
    }

    bool readyAsked() { return control.waitFor(IPCCode::readyForUpdate, patience).has_value(); }
    bool connected() { return running->waitConnected(); }
    DisplayFreeViewer& viewer() { return *running->viewer; }

    ControlServer control;
    TestAgent agent;
    std::unique_ptr<RunningViewer> running;
    std::optional<AgentConnection> connection;
};

class SessionTest : public ::testing::Test {
protected:
    static std::array<std::uint8_t, 12> controls(const IPCFrame& frame) {
        std::array<std::uint8_t, 12> bytes{};
        std::copy_n(frame.payload.begin(), std::min<std::size_t>(12, frame.payload.size()), bytes.begin());
        return bytes;
    }

    LogCapture logs;
};

}  // namespace sessiontest

using namespace sessiontest;
