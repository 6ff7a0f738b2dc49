// The viewer's threads against peers that misbehave: an agent that stops
// reading, an agent that never answers a connect, signals that interrupt
// waits, a keep-alive interval of 0.
#include "SessionHarness.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>

namespace {

class ViewerShutdownTest : public SessionTest {};

// Waits for a future without hanging the test run when the viewer hangs.
template <typename T>
bool finishes(std::future<T>& future, std::chrono::milliseconds limit = patience) {
    return future.wait_for(limit) == std::future_status::ready;
}

// A listening socket whose accept queue is full: a connect to it gets no
// answer at all (the kernel drops the SYN) until TCP gives up minutes later.
class SilentAgent {
public:
    SilentAgent() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent agent: cannot listen");
        port = ntohs(address.sin_port);
        // The first connection fills the queue of length 0; later ones hang.
        for (int i = 0; i < 2; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(s);
        }
    }
    ~SilentAgent() {
        for (int s : fillers) ::close(s);
        ::close(listener);
    }
    std::uint16_t port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
};

void ignoreSignal(int) {}

}  // namespace

TEST_F(ViewerShutdownTest, KeepAliveOfZeroSendsNothing) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.keepAliveSeconds = 0; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    // A 3.11 agent's OS version starts the keep-alive thread.
    s.connection->sendPrivate(130, 0, {1, 10, 0, 1});
    ASSERT_TRUE(s.control.waitFor(IPCCode::updateControls, patience));
    s.connection->timeout = 2500ms;
    EXPECT_THROW(s.connection->readUntil(testagent::clientPrivate), testagent::AgentError);
    EXPECT_FALSE(logs.contains("Helmix msg --> (6)"));
}

// From here on the agent reads nothing: its socket takes a few KiB more.
void stopReading(AgentConnection& connection) {
    const int small = 4096;
    ::setsockopt(connection.nativeSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Runs fn on the window's thread; the future is ready when it has run.
std::future<void> onGui(DisplayFreeViewer& viewer, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    viewer.windowSystem().post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return future;
}

TEST_F(ViewerShutdownTest, InputForAStalledAgentNeverHoldsTheWindowAndCloseEndsTheViewer) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.keepAliveSeconds = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());
    stopReading(*s.connection);
    // A 3.11 agent's OS version starts the keep-alive thread, whose sends
    // queue behind the input.
    s.connection->sendPrivate(130, 0, {1, 10, 0, 1});
    ASSERT_TRUE(s.control.waitFor(IPCCode::updateControls, patience));

    // Far more than the socket takes: the sender waits on the agent while
    // the window goes on typing, moving, pasting and using the menu.
    auto input = onGui(s.viewer(), [&] {
        auto& events = s.viewer().windowSystem().events();
        s.viewer().sendClipboardText(std::string(8 << 20, 'x'));  // more than the sockets hold
        for (int i = 0; i < 100000; ++i) events.onPointer(i % 640, 10, 0);
        events.onCharacters(u"typed while the agent reads nothing");
        s.viewer().dispatchMenuCommand(menu::sendCtrlAltDel);
        s.viewer().dispatchMenuCommand(menu::requestRefresh);
        s.viewer().sendClipboardText("second text");
    });
    EXPECT_TRUE(finishes(input)) << "a send held the window's thread";
    std::this_thread::sleep_for(1500ms);  // a keep-alive is due meanwhile
    auto later = onGui(s.viewer(), [] {});
    EXPECT_TRUE(finishes(later)) << "the window's thread stopped taking events";

    // The operator closes the window: the viewer ends though the agent
    // still reads nothing.
    onGui(s.viewer(), [&] { s.viewer().windowSystem().events().onMainWindowClose(); });
    EXPECT_TRUE(s.viewer().waitClosed(patience));
    EXPECT_TRUE(s.viewer().waitSessionEnd(patience));
}

TEST_F(ViewerShutdownTest, AnAgentThatTakesNoInputForTheSendTimeoutEndsTheSession) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.sendTimeoutSeconds = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());
    stopReading(*s.connection);
    s.viewer().sendClipboardText(std::string(8 << 20, 'x'));  // more than the sockets hold
    EXPECT_TRUE(s.viewer().waitClosed(patience));
    EXPECT_TRUE(s.viewer().waitSessionEnd(patience));
    EXPECT_TRUE(logs.contains("the agent took no input for 1 s: session ended"));
}

TEST_F(ViewerShutdownTest, AnAgentThatReadsSlowlyKeepsItsSession) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.sendTimeoutSeconds = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());
    const std::size_t length = 16 << 20;
    s.viewer().sendClipboardText(std::string(length, 'y'));
    // The agent takes the text in small pieces with pauses, far slower than
    // the socket could carry it and for longer in all than the timeout:
    // progress keeps the session.
    const testagent::Bytes header = s.connection->read(8);
    ASSERT_EQ(header[0], testagent::clientCutText);
    std::this_thread::sleep_for(500ms);  // the socket's buffers fill meanwhile
    for (std::size_t taken = 0; taken < length; taken += 512 << 10) {
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(s.connection->read(512 << 10).back(), 'y');
    }
    EXPECT_FALSE(s.viewer().waitClosed(0ms));
    EXPECT_FALSE(logs.contains("the agent took no input"));
}

// Remote screens beyond the budget (or the side limit), at the start of the
// session and later, are refused with the reason and end the session.
TEST_F(ViewerShutdownTest, AScreenBeyondTheBudgetEndsTheSessionWithTheReason) {
    const struct {
        int width, height;
        bool atStart;
        const char* reason;
    } cases[] = {
        {16384, 16384, true,
         "remote screen 16384 x 16384 refused: it needs 2048 MiB, more than the 512 MiB allowed for it: session "
         "ended"},
        {8192, 8192, false,
         "remote screen 8192 x 8192 refused: it needs 512 MiB, more than the 1 MiB allowed for it: session ended"},
        {16385, 20, false, "remote screen 16385 x 20 refused: a side is larger than 16384: session ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ControlServer control;
        auto params = paramsFor(control.port());
        if (!c.atStart) params->screenBudgetMiB = 1;
        RunningViewer running(params);
        ASSERT_TRUE(control.acceptViewer(patience));
        TestAgent agent;
        ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, static_cast<std::uint16_t>(agent.port()))));
        AgentConnection connection = agent.accept();
        HandshakeOptions handshake;
        if (c.atStart) {
            handshake.width = c.width;
            handshake.height = c.height;
        }
        connection.handshake(handshake);
        if (!c.atStart) {
            connection.readUntil(testagent::clientUpdateRequest);
            connection.sendResizeFrameBuffer(c.width, c.height);
        }
        EXPECT_TRUE(running.viewer->waitClosed(patience));
        EXPECT_TRUE(running.viewer->waitSessionEnd(patience));
        EXPECT_TRUE(logs.contains(c.reason));
        int w = -1, h = -1;
        running.viewer->snapshot(w, h);
        EXPECT_LE(static_cast<long>(w) * h, 64 * 48) << "a picture of the refused size was made";
    }
}

TEST_F(ViewerShutdownTest, AScreenWithinTheBudgetIsShown) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.screenBudgetMiB = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    // 256 x 256 at 4 bytes a pixel in the framebuffer and 4 in the picture:
    // half a MiB.
    s.connection->sendResizeFrameBuffer(256, 256);
    EXPECT_NO_THROW(s.connection->readUntil(testagent::clientUpdateRequest));
    for (int i = 0; i < 500; ++i) {
        int w = 0, h = 0;
        s.viewer().snapshot(w, h);
        if (w == 256 && h == 256) break;
        std::this_thread::sleep_for(10ms);
    }
    int w = 0, h = 0;
    s.viewer().snapshot(w, h);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    EXPECT_FALSE(s.viewer().waitClosed(0ms));
}

TEST_F(ViewerShutdownTest, CloseInterruptsAConnectToAnAgentThatDoesNotAnswer) {
    SilentAgent silent;
    ControlServer control;
    RunningViewer running(paramsFor(control.port()));
    ASSERT_TRUE(control.acceptViewer(patience));
    ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, silent.port)));
    const std::string connecting = "connecting to: 127.0.0.1:" + std::to_string(silent.port) + " ...";
    while (!logs.contains(connecting)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // the connect is under way

    control.send(request(IPCCode::close));
    EXPECT_TRUE(running.viewer->waitClosed(patience));
    // The session thread gave up its connect instead of waiting for TCP.
    EXPECT_TRUE(running.viewer->waitSessionEnd(patience));
    EXPECT_FALSE(running.viewer->isConnected());
}

TEST_F(ViewerShutdownTest, SignalsDoNotEndAHealthySession) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits come back with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    LiveSession s;
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());

    // Signals go to the viewer's threads, not to this one.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    for (int i = 0; i < 400; ++i) {
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }

    // The session and the control channel still work.
    testagent::Bytes pixels;
    for (int i = 0; i < 2; ++i) pixels.insert(pixels.end(), {0x10, 0x20, 0x30, 0});
    s.connection->sendUpdate({testagent::rawRectangle(1, 1, 2, 1, pixels)});
    EXPECT_NO_THROW(s.connection->readUntil(testagent::clientUpdateRequest));
    s.control.send(request(IPCCode::fitScreen));
    EXPECT_TRUE(s.control.waitFor(IPCCode::updateControls, patience));
    EXPECT_FALSE(s.viewer().waitClosed(0ms));

    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Whatever ends a session, the log says why in one line: the agent's faults
// as errors with the protocol layer's own words, a close as the normal end.
TEST_F(ViewerShutdownTest, EverySessionEndIsLoggedWithItsReason) {
    const struct {
        const char* name;
        std::function<void(AgentConnection&)> afterOpening;  // null: the handshake is the case
        HandshakeOptions handshake;
        const char* line;
    } cases[] = {
        {"agent closes", [](AgentConnection& c) { c.close(); }, {}, "the agent closed the connection: session ended"},
        {"unknown message", [](AgentConnection& c) { c.send(testagent::Bytes{200}); }, {},
         "the agent sent a malformed message (unknown message from KVX server (type= 200)): session ended"},
        {"rectangle outside the screen",
         [](AgentConnection& c) {
             c.sendUpdateHeader(1);
             c.send(testagent::WireBuilder().u16(60).u16(40).u16(10).u16(10).u32(0));
         },
         {}, "the agent sent a malformed message (Rect too large: 10x10 at (60, 40)): session ended"},
        {"logon refused", nullptr,
         [] {
             HandshakeOptions h;
             h.securityType = 0;
             h.failureReason = "busy\nwith another operator";
             return h;
         }(),
         "the agent refused the logon (KVX connection failed: busy?with another operator): session ended"},
        {"not an agent", nullptr,
         [] {
             HandshakeOptions h;
             h.tag = "HTT";
             return h;
         }(),
         "the peer does not speak the protocol (not a valid KVX server (HTT 003.011)): session ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlServer control;
        RunningViewer running(paramsFor(control.port()));
        ASSERT_TRUE(control.acceptViewer(patience));
        TestAgent agent;
        ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, static_cast<std::uint16_t>(agent.port()))));
        AgentConnection connection = agent.accept();
        if (c.afterOpening) {
            connection.handshake(c.handshake);
            connection.readUntil(testagent::clientUpdateRequest);
            c.afterOpening(connection);
        } else {
            try {
                connection.handshake(c.handshake);
            } catch (const std::exception&) {
                // The viewer hangs up in the middle of the agent's opening.
            }
        }
        EXPECT_TRUE(running.viewer->waitSessionEnd(patience));
        EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    }
}

TEST_F(ViewerShutdownTest, ACloseFromTheControllingSideIsLoggedAsTheNormalEnd) {
    LiveSession s;
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.control.send(request(IPCCode::close)));
    EXPECT_TRUE(s.viewer().waitSessionEnd(patience));
    EXPECT_TRUE(logs.contains("the viewer closed the connection: session ended")) << logs.text();
}
