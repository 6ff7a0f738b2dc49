// A session of the demo agent recorded by the reference controlling
// application's relay, then played back: the player's viewer must end with
// the picture the live viewer had, pixel for pixel.
#include "MemoryPlayback.h"
#include "Player/MemoryViewer.h"
#include "control/IPCMsg.h"
#include "support/LogCapture.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/FramebufferRelay.h"
#include "tools/demoagent/DemoAgent.h"

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;

TEST(RecordReplayTest, ReplayEndsWithTheLiveViewersPicture) {
    LogCapture logs;
    const std::string file = (logs.path() / "demo.as2").string();
    demoagent::AgentOptions agentOptions;
    agentOptions.width = 640;
    agentOptions.height = 480;
    agentOptions.framesPerSecond = 20;
    agentOptions.log = [](const std::string&) {};
    demoagent::DemoAgent agent(agentOptions);
    agent.start();

    FramebufferRelay relay("127.0.0.1", static_cast<std::uint16_t>(agent.port()));
    constexpr int colour = 16;
    ControlServer control;
    control.setRecordingHandlers(
        [&] { return relay.startRecording(file, {colour, 300, relay.desktopName().value_or("")}); },
        [&] { relay.stopRecording(); });

    // The live viewer, as opview runs it.
    const auto liveAudit = std::make_shared<PictureAudit>();
    ControlledMemoryViewer live(control.port(), colour, liveAudit);

    ASSERT_TRUE(control.acceptViewer(10s));
    ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, relay.port())));
    ASSERT_TRUE(control.waitFor(IPCCode::readyForUpdate, 10s));
    ASSERT_TRUE(live->waitUpdates(2, 10s));

    ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::recordBegin)));
    ASSERT_TRUE(control.waitFor(IPCCode::recordStart, 10s)) << logs.text();
    ASSERT_TRUE(relay.recording()) << logs.text();
    const int updatesAtStart = live->updateCount();
    ASSERT_TRUE(live->waitUpdates(updatesAtStart + 15, 10s));  // the recording sees the desktop move

    // Stop the desktop, let the last update arrive, end the session.
    agent.freeze();
    for (int i = 0; i < 100 && !agent.frozenView(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::close)));
    ASSERT_TRUE(relay.waitEnded(10s));
    live.join(10s);
    EXPECT_GT(liveAudit->updatesChecked(), 0);
    EXPECT_EQ(liveAudit->firstDifference(), std::nullopt) << "the live viewer's picture and framebuffer";
    int liveWidth = 0, liveHeight = 0;
    const auto livePixels = live->snapshot(liveWidth, liveHeight);
    ASSERT_EQ(liveWidth, agentOptions.width);

    // Play it back.
    MemoryPlayback playback(file);
    Player& player = playback.player;
    EXPECT_TRUE(playback.play(60s));
    EXPECT_TRUE(player.failure().empty()) << player.failure();
    EXPECT_TRUE(logs.contains("EOF reached"));
    ASSERT_TRUE(playback.viewer);
    EXPECT_EQ(player.playbackTime().elapsedMs, player.playbackTime().totalMs);
    player.stop();

    int width = 0, height = 0;
    const auto pixels = playback.viewer->snapshot(width, height);
    ASSERT_EQ(width, liveWidth);
    ASSERT_EQ(height, liveHeight);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) differing += pixels[i] != livePixels[i];
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(playback.viewer->updateCount(), 10);
    EXPECT_EQ(playback.pictureAudit->updatesChecked(), playback.viewer->updateCount());
    EXPECT_EQ(playback.pictureAudit->firstDifference(), std::nullopt) << "the replaying viewer's picture and framebuffer";
}

}  // namespace
