// The player with its window on Qt's offscreen platform: the file chooser
// when the recording cannot be opened, playing into the window viewer, and
// the texts the user sees.
#include "AgentStream.h"
#include "FakePacingClock.h"
#include "FakePlaybackControl.h"
#include "Player/WinPlayer.h"
#include "PortFinder.h"
#include "RecordingBuilder.h"
#include "support/LogCapture.h"
#include "winfront/WinViewer.h"
#include "winfront/qt/QtWindowSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Plays small recordings through the real player on Qt's offscreen platform, and checks the
// chooser and title texts through static calls that need no window. One Qt application serves the
// whole fixture, while each test has its own log capture, whose directory also holds the recording
// files. A playing test writes a recording, builds a player from options() and calls start(),
// which blocks until the player is done. Only then does it look at the failure text, the final
// screen and the playback time.
constexpr std::int64_t start = 1700000000;

TEST(WinPlayerTextTest, ChooserTitleFollowsTheUsersLanguage) {
    const std::string english = "Please choose file to play";
    const std::string italian = "Seleziona il file da riprodurre";
    const struct {
        std::vector<std::string> languages;
        std::string title;
    } cases[] = {
        {{}, english},
        {{"en"}, english},
        {{"it"}, italian},
        {{"en", "it"}, english},
        {{"fr", "it", "en"}, italian},  // the first language that has a title
        {{"de"}, english},
    };
    // An empty list and a list without a known language both fall back to English. The filter
    // texts stay the same for every language.
    for (const auto& c : cases) {
        const FileChooserRequest request = WinPlayer::chooserRequest(c.languages);
        EXPECT_EQ(request.title, c.title) << ::testing::PrintToString(c.languages);
        EXPECT_EQ(request.filterDescription, "Application Sharing Orvel");
        EXPECT_EQ(request.filterPattern, "*.as2");
    }
}

TEST(WinPlayerTextTest, TitleShowsElapsedAndTotalTime) {
    // Times are in milliseconds and cut down to whole seconds: 12'400 shows as 0:12, and 65'000 as
    // 1:05.
    EXPECT_EQ(WinPlayer::playbackTitle("Alice", {12'400, 65'000}), "Alice [0:12 / 1:05]");
    EXPECT_EQ(WinPlayer::playbackTitle("Alice", {0, 0}), "Alice [0:00 / 0:00]");
    // An empty name is replaced by the program's own. 999 ms still shows 0:00, because nothing is
    // rounded up.
    EXPECT_EQ(WinPlayer::playbackTitle("", {999, 600'000}), "HelmixViewer [0:00 / 10:00]");
    // 3'723'000 ms is 3600 + 120 + 3 seconds. From one hour on an hours field appears and the
    // minutes are padded to two digits.
    EXPECT_EQ(WinPlayer::playbackTitle("Bob", {3'723'000, 36'000'000}), "Bob [1:02:03 / 10:00:00]");
}

class WinPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Nobody could answer a window here: the same windows, offscreen.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt chooses its platform when the application object is built, so the variable has to be
        // set before this line.
        application = new QtApplication("player_window_tests");
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
    }

    // Every call gives fresh ports and a fresh clock, so the players made in one test's loop do
    // not share them.
    PlayerOptions options() {
        PlayerOptions o;
        o.controlPort = freeLoopbackPort();
        o.framebufferPort = freeLoopbackPort();
        o.clock = std::make_shared<FakePacingClock>();
        o.endOfRecordingWait = 0ms;
        return o;
    }

    // A 64x48 screen: red, then its left half green.
    void writeRecording(const std::filesystem::path& file) {
        const PixelFormat format = pixelFormatFor(8, 4);  // the viewer's full colours
        // Each record takes seconds and milliseconds. The last one lies at 2 s + 500 ms after the
        // first, which makes the recording 2500 ms long.
        RecordingBuilder()
            .header("3#1700000000#100#0#Alice")
            .record(start, 0, agentstream::handshake(64, 48))
            .record(start, 100, agentstream::solidUpdate(format, 0, 0, 64, 48, 0xFF0000))
            .record(start + 2, 500, agentstream::solidUpdate(format, 0, 0, 32, 48, 0x00FF00))
            .write(file);
    }
    static std::vector<std::uint32_t> expectedScreen() {
        std::vector<std::uint32_t> screen(64 * 48);
        // i % 64 is the column, so columns 0 to 31 are green and 32 to 63 red. The snapshot has
        // 0xFF in the top byte, above red, green and blue.
        for (int i = 0; i < 64 * 48; ++i) screen[i] = i % 64 < 32 ? 0xFF00FF00 : 0xFFFF0000;
        return screen;
    }

    static QtApplication* application;
    LogCapture logs;
};

QtApplication* WinPlayerTest::application = nullptr;

TEST_F(WinPlayerTest, CancelledChooserEndsWithoutAWindow) {
    const std::string missing = (logs.path() / "missing.as2").string();
    // A name that cannot be opened and an empty name both lead to the chooser.
    for (const std::string& name : {missing, std::string()}) {
        SCOPED_TRACE(name);
        int asked = 0;
        WinPlayer player(name, options(), [&](const FileChooserRequest& request) -> std::optional<std::string> {
            ++asked;
            EXPECT_EQ(request.filterPattern, "*.as2");
            // An empty optional means the user cancelled. The player must then give up after this
            // single question.
            return std::nullopt;
        });
        EXPECT_FALSE(player.start());
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(player.windowViewer());
        EXPECT_EQ(player.failure(), name.empty() ? "no recording was chosen" : "cannot open the recording " + name);
        EXPECT_TRUE(logs.contains("cannot open file (filename = " + name + ")"));
    }
}

TEST_F(WinPlayerTest, RecordingPlaysIntoTheWindowFromTheCommandLineOrTheChooser) {
    const std::filesystem::path recording = logs.path() / "session.as2";
    writeRecording(recording);
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named recording" : "chosen recording");
        int asked = 0;
        // The same chooser is passed in both rounds; the counter tells whether the player needed
        // it.
        WinPlayer player(named ? recording.string() : std::string(), options(),
                         [&](const FileChooserRequest&) -> std::optional<std::string> {
                             ++asked;
                             return recording.string();
                         });
        EXPECT_TRUE(player.start());  // returns once the end of the recording closed the window
        EXPECT_EQ(asked, named ? 0 : 1);
        EXPECT_TRUE(player.failure().empty()) << player.failure();
        const auto viewer = player.windowViewer();
        // The viewer is still available after start() has returned, which is what lets the test
        // read the last frame.
        ASSERT_TRUE(viewer);
        int width = 0, height = 0;
        EXPECT_EQ(viewer->snapshot(width, height), expectedScreen());
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        EXPECT_EQ(player.playbackTime().elapsedMs, 2500);
        EXPECT_EQ(player.playbackTime().totalMs, 2500);
    }
}

TEST_F(WinPlayerTest, AnInstalledControlDrivesTheWindowsControls) {
    const std::filesystem::path recording = logs.path() / "session.as2";
    writeRecording(recording);
    FakePlaybackControl control;
    WinPlayer player(recording.string(), options());
    // The control has to be installed before start(), which does not return until playback is
    // over.
    player.setPlaybackControl(&control);
    EXPECT_TRUE(player.start());
    // The window's bar showed the control's state.
    EXPECT_GT(control.stateReadCount(), 0);
    // Nobody touches the bar during the test, so the control may be read but must not receive a
    // command.
    EXPECT_TRUE(control.takeCalls().empty());
}

}  // namespace
