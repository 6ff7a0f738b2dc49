// The viewer's threads against peers that misbehave: an agent that stops
// reading, an agent that never answers a connect, signals that interrupt
// waits, a keep-alive interval of 0.
#include "SessionHarness.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST_F(ViewerShutdownTest, CloseEndsTheViewerWhileSendsToAStalledAgentWait) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.keepAliveSeconds = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());
    // From here on the agent reads nothing. A large clipboard text fills the
    // socket's buffers and waits; the keep-alive send queues behind it.
    const int small = 4096;
    ::setsockopt(s.connection->nativeSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    s.connection->sendPrivate(130, 0, {1, 10, 0, 1});
    ASSERT_TRUE(s.control.waitFor(IPCCode::updateControls, patience));
    auto clipboard = std::async(std::launch::async, [&] { s.viewer().sendClipboardText(std::string(32 << 20, 'x')); });
    std::this_thread::sleep_for(2500ms);  // a keep-alive is due meanwhile
    EXPECT_FALSE(finishes(clipboard, 0ms)) << "the agent read the whole text: nothing was stalled";

    s.control.send(request(IPCCode::close));
    EXPECT_TRUE(s.viewer().waitClosed(patience));
    EXPECT_TRUE(finishes(clipboard));
    EXPECT_TRUE(s.viewer().waitSessionEnd(patience));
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
