// The real programs on an X display (ctest runs these under Xvfb with a
// window manager): a demo-agent session recorded with `opcontrol --record`
// plays in opplay's window, whose title counts the time, and ends with the
// live viewer's picture, pixel for pixel; without a recording opplay asks
// for one with the file chooser, titled in the user's language.
#include "AgentStream.h"
#include "PngPixels.h"
#include "RecordingBuilder.h"
#include "support/TempDir.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"
#include "tools/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 20s;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = patience) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        if (condition()) return true;
    return condition();
}

// Runs a shell command; its standard output and whether it succeeded.
std::pair<bool, std::string> shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {false, out};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    return {::pclose(pipe) == 0, out};
}

bool haveXdotool() { return shell("command -v xdotool >/dev/null 2>&1").first; }

// The names of the windows whose name matches the extended regular expression.
std::string windowsNamed(const std::string& pattern) {
    return shell("xdotool search --onlyvisible --name '" + pattern + "' getwindowname %@ 2>/dev/null").second;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) count += (a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF);
    return count;
}

class PlayerOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: these tests run under xvfb-run (see ctest)";
        if (!haveXdotool()) GTEST_SKIP() << "xdotool missing";
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("OPVIEW_SCREENSHOT");
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
        setenv("LANG", "C", 1);
    }

    std::filesystem::path path(const std::string& name) const { return dir.path() / name; }

    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};  // the programs write their Log folders here
};

TEST_F(PlayerOnDisplay, RecordedDemoSessionPlaysInAWindowToTheLivePicture) {
    demoagent::AgentOptions options;
    options.width = 640;
    options.height = 480;
    options.framesPerSecond = 20;
    options.log = [](const std::string&) {};
    demoagent::DemoAgent agent(options);
    agent.start();

    // The live session, driven through opcontrol's standard input.
    setenv("OPVIEW_SCREENSHOT", path("live.png").c_str(), 1);
    const std::string record = "'" OPCONTROL_PATH "' --viewer '" OPVIEW_PATH "' --record '" + path("demo.as2").string() +
                               "' 127.0.0.1:" + std::to_string(agent.port()) + " -- --color 100 > '" +
                               path("opcontrol.out").string() + "' 2>&1";
    FILE* controller = ::popen(record.c_str(), "w");
    ASSERT_TRUE(controller);
    std::fputs("wait ready-for-update\nrecord start\n", controller);
    std::fflush(controller);
    const bool recording = eventually([&] { return fileText(path("opcontrol.out")).find("# recording to") != std::string::npos; });
    if (recording) std::this_thread::sleep_for(2s);  // the desktop moves while it is recorded
    // A still desktop at the end: the last picture is what the agent sent last.
    agent.freeze();
    const bool frozen = eventually([&] { return agent.frozenView().has_value(); }, 5s);
    std::this_thread::sleep_for(300ms);
    std::fputs("close\n", controller);
    const int controllerStatus = ::pclose(controller);
    unsetenv("OPVIEW_SCREENSHOT");
    ASSERT_TRUE(recording) << fileText(path("opcontrol.out"));
    ASSERT_TRUE(frozen);
    ASSERT_EQ(controllerStatus, 0) << fileText(path("opcontrol.out"));
    const auto live = readScreenshot(path("live.png"));
    ASSERT_TRUE(live);
    const demoagent::Frame sent = *agent.frozenView();
    ASSERT_EQ(differing(live->pixels, sent.pixels), 0u) << "the live viewer did not show the agent's desktop";

    // The replay, in a window whose title counts the time.
    setenv("OPVIEW_SCREENSHOT", path("replay.png").c_str(), 1);
    ViewerProcess player(OPPLAY_PATH, {"--readfile", path("demo.as2").string()});
    std::string title;
    EXPECT_TRUE(eventually([&] {
        title = windowsNamed("^opagent demo desktop \\[[0-9]+:[0-9]{2} / [0-9]+:[0-9]{2}\\]$");
        return !title.empty();
    })) << "no player window with the elapsed and total time in its title";
    EXPECT_NE(title.find(" / 0:0"), std::string::npos) << title;  // a recording of a few seconds
    EXPECT_EQ(player.wait(patience), std::optional<int>(0)) << "opplay did not end with the recording";
    const auto replayed = readScreenshot(path("replay.png"));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->width, live->width);
    EXPECT_EQ(replayed->height, live->height);
    EXPECT_EQ(differing(replayed->pixels, live->pixels), 0u) << "the replay ended with another picture";

    // The picture of the end, exported without a window, is the window's.
    unsetenv("OPVIEW_SCREENSHOT");
    ViewerProcess lastFrame(OPPLAY_PATH, {"--readfile", path("demo.as2").string(), "--export-frame", "end",
                                          path("end.png").string()});
    ASSERT_EQ(lastFrame.wait(patience), std::optional<int>(0));
    const auto exportedEnd = readScreenshot(path("end.png"));
    ASSERT_TRUE(exportedEnd);
    EXPECT_EQ(differing(exportedEnd->pixels, replayed->pixels), 0u) << "the exported end is not the window's";
    ViewerProcess firstFrame(OPPLAY_PATH, {"--readfile", path("demo.as2").string(), "--export-frame", "0",
                                           path("start.png").string()});
    ASSERT_EQ(firstFrame.wait(patience), std::optional<int>(0));
    const auto exportedStart = readScreenshot(path("start.png"));
    ASSERT_TRUE(exportedStart);
    ASSERT_NE(differing(exportedStart->pixels, exportedEnd->pixels), 0u) << "the desktop should have moved";

    // A reviewer pauses, goes back to the start and closes the window: it
    // shows the picture of the start, and the player ends.
    setenv("OPVIEW_SCREENSHOT", path("reviewed.png").c_str(), 1);
    ViewerProcess reviewed(OPPLAY_PATH, {"--readfile", path("demo.as2").string()});
    const std::string titled = "^opagent demo desktop \\[";
    ASSERT_TRUE(eventually([&] { return !windowsNamed(titled).empty(); }))
        << "no player window; opplay's exit status (-1: still running): "
        << reviewed.wait(0ms).value_or(-1) << "; the visible windows: " << windowsNamed(".");
    ASSERT_TRUE(shell("xdotool search --onlyvisible --name '" + titled + "' windowactivate --sync key space").first);
    ASSERT_TRUE(shell("xdotool search --onlyvisible --name '" + titled + "' windowactivate --sync key Home").first);
    std::this_thread::sleep_for(1500ms);  // the seek, then nothing moves while paused
    X11Desktop desktop;
    ASSERT_TRUE(desktop.connected());
    const auto window = desktop.findWindowContaining("opagent demo desktop [");
    ASSERT_TRUE(window);
    desktop.requestClose(*window);
    EXPECT_EQ(reviewed.wait(patience), std::optional<int>(0));
    const auto atStart = readScreenshot(path("reviewed.png"));
    ASSERT_TRUE(atStart);
    EXPECT_EQ(differing(atStart->pixels, exportedStart->pixels), 0u) << "Home did not show the start";
}

// opplay without a file: a recording to choose, and the screenshot a played
// recording would leave.
class FileChooserOnDisplay : public PlayerOnDisplay {
protected:
    void SetUp() override {
        PlayerOnDisplay::SetUp();
        if (IsSkipped()) return;
        const PixelFormat format = pixelFormatFor(8, 4);
        RecordingBuilder()
            .header("3#1700000000#100#0#Carol")
            .record(1700000000, 0, agentstream::handshake(48, 32, "Carol"))
            .record(1700000000, 100, agentstream::solidUpdate(format, 0, 0, 48, 32, 0x336699))
            .write(path("carol.as2"));
        setenv("OPVIEW_SCREENSHOT", path("shot.png").c_str(), 1);
    }
};

TEST_F(FileChooserOnDisplay, InEnglishTheChosenRecordingPlays) {
    ViewerProcess player(OPPLAY_PATH, {});
    ASSERT_TRUE(eventually([] { return !windowsNamed("^Please choose file to play$").empty(); }))
        << "no file chooser titled in English";
    // The dialog's window can be replaced right after it is first shown
    // (an activation then fails with BadWindow): try again until one holds.
    ASSERT_TRUE(eventually(
        [] { return shell("xdotool search --onlyvisible --name '^Please choose file to play$' windowactivate --sync").first; }));
    ASSERT_TRUE(shell("xdotool type --delay 10 '" + path("carol.as2").string() + "' && xdotool key Return").first);
    EXPECT_EQ(player.wait(patience), std::optional<int>(0));
    const auto shot = readScreenshot(path("shot.png"));
    ASSERT_TRUE(shot) << "the chosen recording was not played";
    EXPECT_EQ(shot->width, 48);
    EXPECT_EQ(shot->pixels.front(), 0x336699u);
}

TEST_F(FileChooserOnDisplay, InItalianCancelledNothingPlaysAndTheProgramEndsWithZero) {
    setenv("LANG", "it_IT.UTF-8", 1);
    setenv("LANGUAGE", "it", 1);
    ViewerProcess player(OPPLAY_PATH, {});
    ASSERT_TRUE(eventually([] { return !windowsNamed("^Seleziona il file da riprodurre$").empty(); }))
        << "no file chooser titled in Italian";
    // Escape until the chooser has gone: xdotool can report BadWindow when
    // the dialog's window is replaced, or once its key has closed it.
    EXPECT_TRUE(eventually([] {
        shell("xdotool search --onlyvisible --name '^Seleziona il file da riprodurre$' windowactivate --sync key Escape");
        return windowsNamed("^Seleziona il file da riprodurre$").empty();
    })) << "the Italian file chooser did not close";
    EXPECT_EQ(player.wait(patience), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(path("shot.png")));
}

}  // namespace
