// Whole sessions: the real opview, started and steered through the control
// channel by the controlling side, against the demo agent in this process.

#include "support/PngFile.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace demoagent;

namespace {

constexpr int width = 640;
constexpr int height = 400;

using Picture = PngPicture;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class DemoSessionEndToEnd : public ::testing::Test {
protected:
    // The control channel's socket logs; its log goes to a folder of its own.
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("demoagenttest");
    }

    void startSession(const std::vector<std::string>& viewerOptions) {
        AgentOptions options;
        options.width = width;
        options.height = height;
        options.framesPerSecond = 25;
        options.log = [](const std::string&) {};
        options.preferredEncoding = agentEncoding;
        options.fullScreenScene = fullScreenScene;
        agent = std::make_unique<DemoAgent>(options);
        agent->start();
        setenv("OPVIEW_SCREENSHOT", screenshot.c_str(), 1);
        setenv("OPVIEW_PICTURE_CHECK", pictureCheck.c_str(), 1);
        std::vector<std::string> args = {"--signaling", "127.0.0.1:" + std::to_string(controller.port())};
        args.insert(args.end(), viewerOptions.begin(), viewerOptions.end());
        viewer = std::make_unique<ViewerProcess>(OPVIEW_PATH, args);
        ASSERT_TRUE(controller.acceptViewer(10s));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent->port()))));
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, 10s)) << "the session did not reach ready-for-update";
    }

    // Close request: the viewer ends with 0 and leaves its screenshot, and
    // after every update its window showed exactly the decoded framebuffer.
    void closeSession() {
        ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::close)));
        EXPECT_EQ(viewer->wait(10s), std::optional<int>(0));
        std::ifstream in(pictureCheck);
        std::string summary;
        std::getline(in, summary);
        EXPECT_TRUE(summary.starts_with("picture check: ") && summary.ends_with(" updates checked, 0 differed") &&
                    !summary.starts_with("picture check: 0 "))
            << summary;
    }

    // Stops the agent's updates, lets the viewer draw what is on its way,
    // closes the session and reads what the agent sent and what the viewer
    // showed at its end.
    void freezeAndClose(Frame& sent, Picture& picture) {
        agent->freeze();
        ASSERT_TRUE(waitUntil([&] { return agent->frozenView().has_value(); }, 5s));
        std::this_thread::sleep_for(500ms);
        sent = *agent->frozenView();
        ASSERT_NO_FATAL_FAILURE(closeSession());
        const auto shown = readPng(screenshot);
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->pixels.size(), sent.pixels.size());
        picture = *shown;
    }

    // The screenshot shows the desktop: the corner that no window reaches is
    // the wallpaper, pixel for pixel.
    void expectWallpaperInScreenshot() {
        const auto picture = readPng(screenshot);
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, width);
        ASSERT_EQ(picture->height, height);
        Frame expected;
        DemoDesktopScene(width, height).render(0, SceneInputs{}, expected);
        for (int y = 0; y < height * 8 / 100; ++y)
            for (int x = 0; x < width / 4; ++x)
                ASSERT_EQ(picture->pixels[std::size_t(y) * width + std::size_t(x)], expected.row(y)[x]) << x << "," << y;
    }

    std::optional<std::int32_t> agentEncoding;  // the viewer's first choice when empty
    bool fullScreenScene = false;
    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};  // the viewer writes its Log folder here
    std::filesystem::path screenshot = dir.path() / "screen.png";
    std::filesystem::path pictureCheck = dir.path() / "picture-check.txt";
    ControlServer controller;
    std::unique_ptr<DemoAgent> agent;
    std::unique_ptr<ViewerProcess> viewer;
};

TEST_F(DemoSessionEndToEnd, CachedContentIsReplayedRecordingRestartsStreamsAndCloseEndsWithZero) {
    ASSERT_NO_FATAL_FAILURE(startSession({"--color", "100"}));
    const AgentStats& stats = agent->stats();

    // The spinner's images come round again: replayed from the viewer's cache.
    EXPECT_TRUE(waitUntil([&] { return stats.cacheReplays >= 3; }, 15s))
        << "replays sent: " << stats.cacheReplays << ", entries: " << stats.cacheEntries;
    EXPECT_GT(stats.copyRects.load(), 0u);

    // Recording start: the agent answers 128, the viewer asks the controlling
    // side, and the session goes on with restarted zlib streams on both sides.
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::recordBegin)));
    EXPECT_TRUE(controller.waitFor(IPCCode::recordStart, 10s));
    EXPECT_EQ(stats.recordStarts.load(), 1u);
    const std::uint64_t updatesAtStart = stats.updates;
    const std::uint64_t replaysAtStart = stats.cacheReplays;
    EXPECT_TRUE(waitUntil([&] { return stats.updates >= updatesAtStart + 20 && stats.cacheReplays > replaysAtStart; }, 15s))
        << "updates after the recording start: " << stats.updates - updatesAtStart;
    EXPECT_FALSE(controller.ended()) << "the viewer left: " << controller.endReason();

    ASSERT_NO_FATAL_FAILURE(closeSession());
    expectWallpaperInScreenshot();
}

// Zlib rectangles inside cache entries: replays must leave the zlib stream
// where the live rectangles left it, or the next live rectangle fails and the
// viewer leaves.
TEST_F(DemoSessionEndToEnd, ZlibRectanglesInsideCacheEntriesReplayAndTheStreamGoesOn) {
    agentEncoding = encodingZlib;
    ASSERT_NO_FATAL_FAILURE(startSession({"--color", "100"}));
    const AgentStats& stats = agent->stats();
    EXPECT_TRUE(waitUntil([&] { return stats.cacheReplays >= 3; }, 15s))
        << "replays sent: " << stats.cacheReplays << ", entries: " << stats.cacheEntries;
    const std::uint64_t updatesAfterReplays = stats.updates;
    EXPECT_TRUE(waitUntil([&] { return stats.updates >= updatesAfterReplays + 20; }, 15s));
    EXPECT_FALSE(controller.ended()) << "the viewer left: " << controller.endReason();

    // Every pixel the viewer shows is what the agent sent: a replay that
    // disturbed the stream would leave later rectangles garbled.
    Frame sent;
    Picture picture;
    ASSERT_NO_FATAL_FAILURE(freezeAndClose(sent, picture));
    std::size_t differing = 0;
    for (std::size_t i = 0; i < sent.pixels.size(); ++i) differing += picture.pixels[i] != sent.pixels[i];
    EXPECT_EQ(differing, 0u) << "pixels that differ from what the agent sent";
}

TEST_F(DemoSessionEndToEnd, ControlHandOverIsAnsweredAndTightAtSixteenBitsKeepsTheSession) {
    ASSERT_NO_FATAL_FAILURE(startSession({"--color", "16", "--encoder", "1"}));
    const AgentStats& stats = agent->stats();
    // The viewer hands control over (private 4) and takes it back (5); the
    // agent answers each, and the viewer reports its new control state.
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::yield, {1})));
    ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::yield, {0})));
    EXPECT_TRUE(waitUntil([&] { return stats.controlAnswers == 2; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return stats.cacheReplays >= 2; }, 15s));
    EXPECT_FALSE(controller.ended()) << "the viewer left: " << controller.endReason();
    ASSERT_NO_FATAL_FAILURE(closeSession());
}

// The benchmarks' scene: whole-screen updates from a cycle encoded once.
// The viewer decodes the cycle again and again and ends showing exactly the
// picture the agent sent last, in each encoding that keeps zlib streams.
struct FullScreenCase {
    std::int32_t encoding;
    std::vector<std::string> viewerOptions;
    bool jpeg = false;  // Tight in full colour sends photo-like pieces as JPEG
};

class FullScreenSceneEndToEnd : public DemoSessionEndToEnd, public ::testing::WithParamInterface<FullScreenCase> {};

TEST_P(FullScreenSceneEndToEnd, CycleDecodesAgainAndAgain) {
    fullScreenScene = true;
    agentEncoding = GetParam().encoding;
    ASSERT_NO_FATAL_FAILURE(startSession(GetParam().viewerOptions));
    const AgentStats& stats = agent->stats();
    EXPECT_TRUE(waitUntil([&] { return stats.updates >= 3 * fullScreenCycleLength; }, 20s)) << "updates: " << stats.updates;
    EXPECT_FALSE(controller.ended()) << "the viewer left: " << controller.endReason();
    Frame sent;
    Picture picture;
    ASSERT_NO_FATAL_FAILURE(freezeAndClose(sent, picture));
    if (!GetParam().jpeg) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < sent.pixels.size(); ++i) differing += picture.pixels[i] != sent.pixels[i];
        EXPECT_EQ(differing, 0u) << "pixels that differ from what the agent sent";
        return;
    }
    // JPEG pieces are close, the others exact; a piece decoded on a stream
    // out of step would be far off.
    std::size_t far = 0;
    for (std::size_t i = 0; i < sent.pixels.size(); ++i)
        for (int shift : {0, 8, 16})
            if (std::abs(int(picture.pixels[i] >> shift & 0xFF) - int(sent.pixels[i] >> shift & 0xFF)) > 64) {
                ++far;
                break;
            }
    EXPECT_LT(far, sent.pixels.size() / 200) << "pixels far from what the agent sent";
}

INSTANTIATE_TEST_SUITE_P(Encodings, FullScreenSceneEndToEnd,
                         ::testing::Values(FullScreenCase{encodingZrle, {"--color", "100"}},
                                           FullScreenCase{encodingTight, {"--color", "100", "--encoder", "1"}, true},
                                           FullScreenCase{encodingZlib, {"--color", "100"}}),
                         [](const ::testing::TestParamInfo<FullScreenCase>& test) {
                             return encodingName(test.param.encoding);
                         });

}  // namespace
