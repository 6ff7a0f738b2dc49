// A session of the demo agent recorded by the reference controlling
// application's relay, then played back: the player's viewer must end with
// the picture the live viewer had, pixel for pixel.
#include "DemoRecording.h"
#include "MemoryPlayback.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;

TEST(RecordReplayTest, ReplayEndsWithTheLiveViewersPicture) {
    LogCapture logs;
    const std::string file = (logs.path() / "demo.as2").string();
    DemoRecordingOptions options;
    LivePicture live;
    ASSERT_NO_FATAL_FAILURE(recordDemoSession(file, options, live)) << logs.text();
    EXPECT_GT(live.audit->updatesChecked(), 0);
    EXPECT_EQ(live.audit->firstDifference(), std::nullopt) << "the live viewer's picture and framebuffer";
    const auto& livePixels = live.pixels;
    const int liveWidth = live.width, liveHeight = live.height;
    ASSERT_EQ(liveWidth, options.width);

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
