#include "FakePacingClock.h"
#include "Player/Player.h"
#include "PortFinder.h"
#include "RecordingBuilder.h"
#include "control/IPCMsg.h"
#include "support/LogCapture.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <future>

namespace {

using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::int64_t start = 1700000000;
const std::string header = "3#1700000000#16#0#Alice";

// Stands in for the viewer: connects to the player's control channel and
// leaves every byte to the test, which plays the viewer's part by hand.
class ScriptedViewer : public PlaybackViewer {
public:
    explicit ScriptedViewer(std::shared_ptr<ViewerParameters> p) : params(std::move(p)), control(io), framebuffer(io) {}

    void runControlSession() override {
        boost::system::error_code ec;
        control.connect({boost::asio::ip::make_address(params->controlHost),
                         static_cast<std::uint16_t>(params->controlPort)}, ec);
        connected.set_value(!ec);
        waitDone();
    }
    void run(bool) override { waitDone(); }
    void shutDown() override {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }

    // The test's side of the viewer.
    Bytes readControl(std::size_t n) {
        Bytes bytes(n);
        boost::asio::read(control, boost::asio::buffer(bytes));
        return bytes;
    }
    void sendControl(const IPCMsg& message) { boost::asio::write(control, boost::asio::buffer(message.serialize())); }
    void sendControl(const Bytes& bytes) { boost::asio::write(control, boost::asio::buffer(bytes)); }
    // Reads the connect request and connects to the framebuffer server.
    void connectFramebuffer() {
        const Bytes request = readControl(2 + IPCConnectMsg::payloadSize);
        ASSERT_EQ(request[0], IPCCode::connect);
        const auto decoded = IPCConnectMsg::decode(Bytes(request.begin() + 2, request.end()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->addressText(), "127.0.0.1");
        framebuffer.connect({boost::asio::ip::make_address("127.0.0.1"), decoded->port()});
    }
    Bytes readFramebuffer(std::size_t n) {
        Bytes bytes(n);
        boost::asio::read(framebuffer, boost::asio::buffer(bytes));
        return bytes;
    }
    // Whether the framebuffer connection has bytes (or its end) within the timeout.
    bool framebufferReadable(std::chrono::milliseconds timeout) {
        pollfd p{framebuffer.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
    void closeFramebuffer() { framebuffer.close(); }
    // Whether the control connection ends within the timeout.
    bool controlEnded(std::chrono::milliseconds timeout) {
        pollfd p{control.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        std::uint8_t byte;
        boost::system::error_code ec;
        control.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    bool framebufferEnded() {
        std::uint8_t byte;
        boost::system::error_code ec;
        framebuffer.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof;
    }

    std::shared_ptr<ViewerParameters> params;
    std::promise<bool> connected;

private:
    void waitDone() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return done; });
    }
    boost::asio::io_context io;
    tcp::socket control;
    tcp::socket framebuffer;
    std::mutex mutex;  // done, with changed
    std::condition_variable changed;
    bool done = false;
};

class PlayerTest : public ::testing::Test {
protected:
    PlayerOptions options() {
        PlayerOptions o;
        o.controlPort = freeLoopbackPort();
        o.framebufferPort = freeLoopbackPort();
        o.clock = clock;
        o.handshakeTimeout = 5s;
        o.endOfRecordingWait = 0ms;
        return o;
    }
    // Starts the player on its own thread with a scripted viewer.
    void play(const RecordingBuilder& recording, PlayerOptions o) {
        recording.write(file);
        std::promise<std::shared_ptr<ScriptedViewer>> created;
        auto future = created.get_future();
        player = std::make_unique<Player>(file.string(),
                                          [&created](std::shared_ptr<ViewerParameters> p) {
                                              auto v = std::make_shared<ScriptedViewer>(p);
                                              created.set_value(v);
                                              return v;
                                          },
                                          o);
        started = std::async(std::launch::async, [this] { return player->start(); });
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        viewer = future.get();
        ASSERT_TRUE(viewer->connected.get_future().get());
    }
    void TearDown() override {
        if (player) player->stop();
        if (started.valid()) started.get();
    }

    LogCapture logs;
    std::filesystem::path file = logs.path() / "play.as2";
    std::shared_ptr<FakePacingClock> clock = std::make_shared<FakePacingClock>();
    std::unique_ptr<Player> player;
    std::shared_ptr<ScriptedViewer> viewer;
    std::future<bool> started;
};

TEST_F(PlayerTest, ViewerIsMadeFromTheHeader) {
    play(RecordingBuilder().header("3#1700000000#16#300#Alice"), options());
    const ViewerParameters& p = *viewer->params;
    EXPECT_EQ(p.controlHost, "127.0.0.1");
    EXPECT_EQ(p.colorDepth, 16);
    EXPECT_TRUE(p.cacheEnabled);
    EXPECT_EQ(p.cacheSize, 300);
    EXPECT_EQ(p.title, "Alice");
    EXPECT_TRUE(p.playback);
    EXPECT_TRUE(p.viewOnly);
    EXPECT_FALSE(p.hidden);
}

TEST_F(PlayerTest, PlayRequestsCollapseIntoOneRecord) {
    clock->gate();
    play(RecordingBuilder()
             .header(header)
             .record(start, 0, {1, 1})
             .record(start + 1, 0, {2, 2})
             .record(start + 2, 0, {3, 3}),
         options());
    viewer->connectFramebuffer();
    viewer->sendControl(IPCReadyForUpdateMsg());
    EXPECT_EQ(viewer->readControl(2), (Bytes{IPCCode::readyForUpdateReply, 0}));

    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_EQ(viewer->readFramebuffer(2), (Bytes{1, 1}));  // the first record is not waited for

    viewer->sendControl(IPCRecordPlayMsg());
    ASSERT_TRUE(clock->waitSleeping(5s));  // the second record waits for its time
    for (int i = 0; i < 4; ++i) viewer->sendControl(IPCRecordPlayMsg());
    std::this_thread::sleep_for(50ms);  // let the reader take all four
    clock->release();
    EXPECT_EQ(viewer->readFramebuffer(2), (Bytes{2, 2}));
    // The four requests made while it waited released that one record only.
    EXPECT_FALSE(viewer->framebufferReadable(300ms));

    viewer->sendControl(IPCRecordPlayMsg());
    ASSERT_TRUE(clock->waitSleeping(5s));
    clock->release();
    EXPECT_EQ(viewer->readFramebuffer(2), (Bytes{3, 3}));
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{1000, 1000}));

    // The end of the recording closes both connections.
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_TRUE(viewer->framebufferEnded());
    EXPECT_TRUE(logs.contains("EOF reached (offset = " + std::to_string(3 + header.size() + 3 * 17) + ")"));
}

TEST_F(PlayerTest, AtTheEndTheViewerReadsEverythingBeforeTheControlChannelCloses) {
    const Bytes last(60000, 9);
    play(RecordingBuilder().header(header).record(start, 0, {1}).record(start, 0, last), options());
    viewer->connectFramebuffer();
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{1}));
    viewer->sendControl(IPCRecordPlayMsg());
    ASSERT_TRUE(viewer->framebufferReadable(5s));
    viewer->sendControl(IPCRecordPlayMsg());  // asks again before reading: the end of the file
    for (int i = 0; i < 500 && !logs.contains("EOF reached"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logs.contains("EOF reached"));
    // The control channel stays while the stream is still being read ...
    EXPECT_FALSE(viewer->controlEnded(200ms));
    EXPECT_EQ(viewer->readFramebuffer(last.size()), last);
    EXPECT_TRUE(viewer->framebufferEnded());
    // ... and ends once the viewer has closed its side.
    viewer->closeFramebuffer();
    EXPECT_TRUE(viewer->controlEnded(5s));
}

TEST_F(PlayerTest, MessagesWithPayloadsAreConsumedWhole) {
    play(RecordingBuilder().header(header).record(start, 0, {7}), options());
    viewer->connectFramebuffer();
    // Each message's payload is skipped whole: a payload byte read as a
    // code would garble the reply to the ready message that follows.
    viewer->sendControl(IPCRawMsg(IPCCode::internalError, {IPCCode::readyForUpdate}));
    viewer->sendControl(IPCRawMsg(IPCCode::fgWinInvalid, {IPCCode::readyForUpdate}));
    viewer->sendControl(IPCRawMsg(IPCCode::uacRequest, {IPCCode::readyForUpdate}));
    viewer->sendControl(IPCRawMsg(IPCCode::updateControls, Bytes(12, IPCCode::readyForUpdate)));
    viewer->sendControl(IPCRecordStartMsg());
    viewer->sendControl(IPCRecordStopMsg());
    viewer->sendControl(IPCReadyForUpdateMsg());
    EXPECT_EQ(viewer->readControl(2), (Bytes{IPCCode::readyForUpdateReply, 0}));
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{7}));
    EXPECT_FALSE(logs.contains("unknown message"));

    // An unknown code is logged and reading goes on.
    viewer->sendControl(Bytes{99, 0});
    viewer->sendControl(IPCReadyForUpdateMsg());
    EXPECT_EQ(viewer->readControl(2), (Bytes{IPCCode::readyForUpdateReply, 0}));
    EXPECT_TRUE(logs.contains("unknown message (msg = 99)"));
}

TEST_F(PlayerTest, ClosingTheViewerWindowEndsThePlayback) {
    play(RecordingBuilder().header(header).record(start, 0, {7}), options());
    viewer->connectFramebuffer();
    viewer->shutDown();  // the scripted viewer's run() returns: start() returns
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    player->stop();  // joins everything; the test's sockets are still open
    EXPECT_TRUE(viewer->framebufferEnded());
}

// Another program (a second player) on the usual ports: the player listens
// on free ones, which its viewer learns, and plays.
TEST_F(PlayerTest, PortsInUseMoveToFreePortsAndThePlaybackGoesOn) {
    boost::asio::io_context io;
    for (bool controlTaken : {true, false}) {
        SCOPED_TRACE(controlTaken ? "control port" : "framebuffer port");
        tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const std::uint16_t takenPort = taken.local_endpoint().port();
        PlayerOptions o = options();
        (controlTaken ? o.controlPort : o.framebufferPort) = takenPort;
        play(RecordingBuilder().header(header).record(start, 0, {7}), o);
        if (controlTaken) {
            EXPECT_NE(viewer->params->controlPort, takenPort);
        }
        viewer->connectFramebuffer();
        viewer->sendControl(IPCRecordPlayMsg());
        EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{7}));
        EXPECT_TRUE(player->failure().empty()) << player->failure();
        viewer->shutDown();
        player->stop();
        started.get();
        player.reset();
    }
}

TEST_F(PlayerTest, SpeedScalesTheWaitsPauseHoldsTheRecordsAndNoWaitingSendsAtOnce) {
    clock->gate();
    play(RecordingBuilder()
             .header(header)
             .record(start, 0, {1})
             .record(start + 1, 0, {2})
             .record(start + 2, 0, {3})
             .record(start + 3, 0, {4}),
         options());
    player->setSpeedIndex(3);  // 2x
    viewer->connectFramebuffer();
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{1}));
    viewer->sendControl(IPCRecordPlayMsg());
    ASSERT_TRUE(clock->waitSleeping(5s));
    clock->release();
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{2}));

    // Paused, a request is answered by nothing; the position stays.
    player->setPaused(true);
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_FALSE(viewer->framebufferReadable(300ms));
    EXPECT_TRUE(player->state().paused);
    EXPECT_EQ(player->state().elapsedMs, 1000);
    // Resumed, the next record is due its gap after the position shown.
    player->setPaused(false);
    ASSERT_TRUE(clock->waitSleeping(5s));
    clock->release();
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{3}));
    // Each wait at 2x is half the gap (a control cuts a wait short, and it
    // is waited for again).
    const auto waits = clock->recordedWaits();
    ASSERT_FALSE(waits.empty());
    for (long long wait : waits) EXPECT_EQ(wait, 500);

    // No waiting: the last record goes at once.
    player->setSpeedIndex(noWaitingSpeedIndex);
    viewer->sendControl(IPCRecordPlayMsg());
    EXPECT_EQ(viewer->readFramebuffer(1), (Bytes{4}));
    EXPECT_EQ(clock->recordedWaits().size(), waits.size());
    // A player whose controls were used stays at the end, paused.
    viewer->sendControl(IPCRecordPlayMsg());
    for (int i = 0; i < 200 && !player->state().ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(player->state().ended);
    EXPECT_TRUE(player->state().paused);
    EXPECT_FALSE(viewer->framebufferReadable(100ms));
}

TEST_F(PlayerTest, TheSpeedStepsStopAtBothEnds) {
    play(RecordingBuilder().header(header).record(start, 0, {1}), options());
    for (int i = 0; i < 10; ++i) player->slower();
    EXPECT_EQ(player->state().speedIndex, 0);
    EXPECT_STREQ(speedLabel(player->state().speedIndex), "0.25x");
    for (int i = 0; i < 10; ++i) player->faster();
    EXPECT_EQ(player->state().speedIndex, noWaitingSpeedIndex);
    EXPECT_STREQ(speedLabel(player->state().speedIndex), "no waiting");
}

TEST_F(PlayerTest, UnusableRecordingsAreNotPlayed) {
    for (const RecordingBuilder& recording : {RecordingBuilder().raw({'x'}), RecordingBuilder().header("3#1#c#0#A")}) {
        recording.write(file);
        bool viewerMade = false;
        Player p(file.string(), [&](std::shared_ptr<ViewerParameters> params) {
            viewerMade = true;
            return std::make_shared<ScriptedViewer>(params);
        }, options());
        EXPECT_FALSE(p.start());
        EXPECT_FALSE(viewerMade);
        EXPECT_EQ(p.failure(), "not a usable recording: " + file.string());
    }
    Player missing((logs.path() / "none.as2").string(), nullptr, options());
    EXPECT_FALSE(missing.start());
    EXPECT_TRUE(logs.contains("cannot open file (filename = " + (logs.path() / "none.as2").string() + ")"));
}

}  // namespace
