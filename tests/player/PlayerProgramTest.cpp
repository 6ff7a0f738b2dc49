// The opplay program from its command line (without a display its window
// runs on the offscreen platform): help, bad options, a recording that
// cannot be opened, and one that plays, with the screenshot of its end.
#include "AgentStream.h"
#include "PngPixels.h"
#include "RecordingBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Runs the real opplay executable as a child process and judges it by its exit code, its output
// and the files it leaves. Each test gets a fresh fixture, so its recordings, logs and screenshots
// share one directory of its own. The settings in SetUp reach the player through the environment,
// so they must be made before opplay() is called.
class PlayerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The tests below set this variable in the test process and do not restore it, so a value
        // left by an earlier test is cleared here.
        unsetenv("OPVIEW_SCREENSHOT");
    }
    void TearDown() override {
        // dir is a member and still exists during TearDown, so the logs can be read here.
        if (HasFailure()) std::printf("the player's log:\n%s\n", logsIn(dir.path()).c_str());
    }
    ProgramResult opplay(const std::vector<std::string>& args) { return runProgram(OPPLAY_PATH, args, dir.path()); }

    TempDir dir;
};

TEST_F(PlayerProgramTest, HelpPrintsTheOptionsAndExitsWithOne) {
    const ProgramResult r = opplay({"--help"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Prints this message, then exits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--readfile arg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pathname of .as2 file"), std::string::npos) << r.out;
}

TEST_F(PlayerProgramTest, BadCommandLinesEndWith574) {
    // An option that does not exist, an option without its value, and an argument that belongs to
    // no option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--readfile"}, {"positional.as2"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramResult r = opplay(args);
        // 574 is 2 * 256 + 62, so the value compared is 62.
        EXPECT_EQ(r.exitCode, 574 & 0xFF);  // a Linux parent sees the low byte of 574
        // rfind with position 0 can match only at the start, so this demands that stderr begins
        // with the message.
        EXPECT_EQ(r.err.rfind("Unhandled Exception reached the top of main: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(", application will now exit"), std::string::npos) << r.err;
    }
}

TEST_F(PlayerProgramTest, RecordingThatCannotBeOpenedEndsWithZeroAndNoWindow) {
    setenv("OPVIEW_SCREENSHOT", (dir.path() / "shot.png").c_str(), 1);
    const ProgramResult r = opplay({"--readfile", "missing.as2"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("cannot open the recording missing.as2"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "shot.png"));  // no window, so no picture of one
}

TEST_F(PlayerProgramTest, RecordingPlaysToItsEndAndLeavesItsLastPicture) {
    const PixelFormat format = pixelFormatFor(5, 2);  // the viewer's 65536 colours
    // The white rectangle comes last, 80 ms in, so a picture taken before the end would still be
    // all blue there. Blue and white have each channel at zero or full, which lets the comparison
    // be exact despite the reduced colours.
    RecordingBuilder()
        .header("3#1700000000#16#0#Bob")
        .record(1700000000, 0, agentstream::handshake(40, 30, "Bob"))
        .record(1700000000, 50, agentstream::solidUpdate(format, 0, 0, 40, 30, 0x0000FF))
        .record(1700000000, 80, agentstream::solidUpdate(format, 10, 10, 20, 10, 0xFFFFFF))
        .write(dir.path() / "bob.as2");
    setenv("OPVIEW_SCREENSHOT", (dir.path() / "shot.png").c_str(), 1);
    const ProgramResult r = opplay({"--readfile", "bob.as2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto shot = readScreenshot(dir.path() / "shot.png");
    ASSERT_TRUE(shot) << r.err;
    ASSERT_EQ(shot->width, 40);
    ASSERT_EQ(shot->height, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // The rectangle at 10,10 of size 20 by 10 covers x 10 to 29 and y 10 to 19.
            const bool white = x >= 10 && x < 30 && y >= 10 && y < 20;
            ASSERT_EQ(shot->pixels[y * 40 + x], white ? 0xFFFFFFu : 0x0000FFu) << x << "," << y << "\n" << r.err;
        }
}

}  // namespace
