/*
 * Tests ControlServer against a viewer played by the test over a real loopback connection. Each
 * attached test first runs attach, which pairs the two sides; after that the viewer's socket sends
 * messages, the server records and answers them, and the test looks at both ends. Since the server
 * handles input while the test thread goes on, the tests synchronise through waitFor and
 * waitForEnd before checking results.
 */
#include "control/IPCMsg.h"
#include "control/IPCSocket.h"
#include "support/TestLog.h"
#include "tools/controller/ControlServer.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The viewer's side over a real loopback connection, driven by the test.
struct FakeViewer {
    IPCSocket socket;

    // The next request, or code 0xFFFF when the stream failed.
    IPCFrame next() {
        // Any status but ok, an unknown code included, becomes 0xFFFF, so a test needs to compare
        // only one number.
        const auto result = readRequest(socket);
        return result.status == IPCReadStatus::ok ? result.frame : IPCFrame{0xFFFF, {}};
    }
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override { initTestLogging(); }

    // Connects the fake viewer to server and waits until it is accepted.
    static void attach(ControlServer& server, FakeViewer& viewer) {
        // acceptViewer blocks, so it runs on a second thread. The port is known from construction,
        // so connecting does not depend on that thread having started. A failed ASSERT leaves only
        // attach, not the calling test.
        auto accepted = std::async(std::launch::async, [&] { return server.acceptViewer(30s); });
        ASSERT_EQ(viewer.socket.connect("127.0.0.1", std::to_string(server.port())), 0);
        ASSERT_TRUE(accepted.get());
    }
};

}  // namespace

TEST_F(ControlServerTest, AnswersReadyAndRecordStartAsConfigured) {
    struct Case {
        bool answerReady;
        RecordReply recordReply;
        std::vector<IPCFrame> expected;  // what the viewer receives before the marker request
    };
    // Ready is answered with 2, or not at all. Record start is answered with 3 for success, with
    // 16 and payload 1 for failure, or with nothing.
    const std::vector<Case> cases = {
        {true, RecordReply::success, {{2, {}}, {3, {}}}},
        {true, RecordReply::failure, {{2, {}}, {16, {1}}}},
        {true, RecordReply::none, {{2, {}}}},
        {false, RecordReply::success, {{3, {}}}},
    };
    for (const auto& c : cases) {
        ControlServer server({0, c.answerReady, c.recordReply});
        FakeViewer viewer;
        attach(server, viewer);
        ASSERT_TRUE(viewer.socket.send(IPCReadyForUpdateMsg()));
        ASSERT_TRUE(viewer.socket.send(IPCRecordStartMsg()));
        ASSERT_TRUE(viewer.socket.send(IPCRecordStopMsg()));
        // Once 52 is seen, any answer to 50 and 51 is already on the wire,
        // so the refresh marks the end of the answers.
        ASSERT_TRUE(server.waitFor(IPCCode::recordStop, 30s));
        ASSERT_TRUE(server.send(IPCRawMsg(IPCCode::refresh)));
        for (const auto& want : c.expected) {
            const IPCFrame got = viewer.next();
            EXPECT_EQ(got.code, want.code);
            EXPECT_EQ(got.payload, want.payload);
        }
        EXPECT_EQ(viewer.next().code, IPCCode::refresh) << "no further answer expected";
    }
}

TEST_F(ControlServerTest, WaitForFindsEachMessageOnceInArrivalOrder) {
    ControlServer server;
    FakeViewer viewer;
    attach(server, viewer);
    // The two control messages differ in hasControl, so comparing the decoded flags tells which of
    // them waitFor returned.
    IPCControlFlags first{};
    IPCControlFlags second{};
    second.hasControl = 1;
    ASSERT_TRUE(viewer.socket.send(IPCUpdateControlsMsg(first, 0, 8)));
    ASSERT_TRUE(viewer.socket.send(IPCFgWinInvalidMsg(true)));
    ASSERT_TRUE(viewer.socket.send(IPCUpdateControlsMsg(second, 1, 16)));

    const auto fg = server.waitFor(IPCCode::fgWinInvalid, 30s);
    ASSERT_TRUE(fg);
    EXPECT_EQ(fg->payload, Bytes{1});
    // The first 56 came before the 53 just returned, so the next 56 is the second.
    const auto controls = server.waitFor(IPCCode::updateControls, 30s);
    ASSERT_TRUE(controls);
    EXPECT_EQ(IPCUpdateControlsMsg::decode(controls->payload)->flags(), second);
    EXPECT_FALSE(server.waitFor(IPCCode::updateControls, 20ms)) << "each message is returned once";
    // The history keeps all three messages, including the first 56 that waitFor passed over.
    EXPECT_EQ(server.received().size(), 3u);
}

TEST_F(ControlServerTest, WaitingEndsWhenTheViewerGoes) {
    ControlServer server;
    FakeViewer viewer;
    attach(server, viewer);
    // The 600 s limit is far above the 30 s allowed below, so a timely end can only come from the
    // closed connection.
    auto waiting = std::async(std::launch::async, [&] { return server.waitFor(IPCCode::readyForUpdate, 600s); });
    viewer.socket.close();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "a wait must not outlive the connection";
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(server.waitForEnd(30s));
    EXPECT_EQ(server.endReason(), "connection closed");
}

TEST_F(ControlServerTest, UnknownViewerCodeEndsTheConnection) {
    ControlServer server;
    FakeViewer viewer;
    attach(server, viewer);
    std::vector<std::string> lines;
    // The observer may be called on another thread than the test's, so both the append and the
    // final comparison hold this lock.
    std::mutex linesMutex;
    server.setObserver([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    ASSERT_TRUE(viewer.socket.send(IPCFgWinInvalidMsg(false)));
    ASSERT_TRUE(viewer.socket.send(IPCRawMsg(55, {0x50, 0x00})));  // 55 is no message; its bytes must not be read as 80
    ASSERT_TRUE(server.waitForEnd(30s));
    EXPECT_EQ(server.endReason(), "unknown message code 55");
    // Only the 53 is recorded; the unknown code shows up in the end reason instead.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(viewer.next().code, 0xFFFF) << "the controller closes the stream it cannot follow";
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"<- 53 fg-win-invalid 0", "end: unknown message code 55"}));
}

TEST_F(ControlServerTest, AcceptGivesUpOnTimeoutOrRequest) {
    ControlServer server;
    EXPECT_FALSE(server.acceptViewer(30ms));
    int asked = 0;
    // The callback is asked repeatedly during the wait. Its third answer is true and ends the wait
    // long before 600 s, and the count shows it is not asked again.
    EXPECT_FALSE(server.acceptViewer(600s, [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(server.connected());
}

TEST_F(ControlServerTest, OnlyTheFirstViewerGetsIn) {
    ControlServer server;
    FakeViewer viewer;
    attach(server, viewer);
    IPCSocket intruder;
    // A refusal, rather than a connection left in the queue, shows that the port no longer listens
    // once a viewer is in.
    EXPECT_EQ(intruder.connect("127.0.0.1", std::to_string(server.port())), IPCSocket::refusedError);
}

TEST_F(ControlServerTest, APortInUseIsReported) {
    ControlServer first;
    // The port is bound in the constructor, so a conflict throws there and no server object comes
    // into being.
    EXPECT_THROW(ControlServer({first.port(), true, RecordReply::success}), boost::system::system_error);
}
