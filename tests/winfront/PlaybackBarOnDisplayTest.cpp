// The player's controls in its window on an X display (ctest runs this
// under Xvfb with a window manager): keys typed with xdotool, clicks and a
// drag on the timeline, the bar's texts and the window menu, all against a
// playback control that records what it was asked and shows a scripted
// state. A window without a control is the viewer's, unchanged.
#include "player/FakePlaybackControl.h"
#include "winfront/WindowMenu.h"
#include "winfront/qt/QtWindowSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto patience = 10s;
const std::string windowTitle = "PlaybackBarOnDisplay";

// The viewer's side: only the keys that reached it matter here.
class Receiver final : public WindowEvents {
public:
    std::vector<KeyInput> keys;  // GUI thread

    void onHostResized() override {}
    void onMainWindowClose() override {}
    void onCanvasDestroyed() override {}
    void onPaint(std::span<const CanvasRect>, CanvasPainter&) override {}
    void onMenuCommand(int) override {}
    void onPointer(int, int, std::uint8_t) override {}
    void onWheel(int, int, std::uint8_t, int) override {}
    void onKey(const KeyInput& key) override { keys.push_back(key); }
    void onCharacters(std::u16string_view) override {}
    void onKeyboardFocus(bool) override {}
    void onMenuVisible(bool) override {}
    void onLocalClipboardChanged(bool) override {}
};

bool xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

template <class Condition>
bool eventually(Condition condition) {
    for (auto until = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

class PlaybackBarOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: this test runs under xvfb-run (see ctest)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    }
    void TearDown() override {
        if (windows) windows->close();
    }

    // A main window of 640 x 400 for the picture, with the player's controls
    // or, without a control, as the viewer has it.
    void makeWindow(PlaybackControl* playback) {
        windows = std::make_unique<QtWindowSystem>();
        windows->setPlaybackControl(playback);
        windows->attach(receiver);
        ASSERT_TRUE(windows->createMainWindow(windowTitle, playback != nullptr));
        ASSERT_TRUE(windows->createCanvas(0));
        windows->setCanvasGeometry({0, 0, 640, 400}, true);
        windows->fitMainWindow(640, 400, true);
    }

    // Runs the window loop while `script` runs on another thread, with the
    // window active; the loop ends with the script.
    void whileWindowRuns(const std::function<void()>& script) {
        std::thread other([&] {
            if (xdotool("search --sync --onlyvisible --name '^" + windowTitle + "$' windowactivate --sync"))
                script();
            else
                ADD_FAILURE() << "the window did not show";
            windows->post([&] { windows->quit(0); });
        });
        windows->runLoop();
        other.join();
    }

    // Runs fn on the GUI thread (the window system's state is the GUI's).
    template <class Fn>
    auto onGui(Fn fn) {
        decltype(fn()) result{};
        windows->sendAndWait([&] { result = fn(); });
        return result;
    }
    std::optional<QtWindowSystem::PlaybackBarView> bar() {
        return onGui([&] { return windows->playbackBar(); });
    }

    FakePlaybackControl control;
    Receiver receiver;
    std::unique_ptr<QtWindowSystem> windows;
};

TEST_F(PlaybackBarOnDisplay, PlaybackKeysReachTheirRequestsAndNotTheViewer) {
    makeWindow(&control);
    const struct {
        const char* key;
        const char* call;
    } cases[] = {
        {"space", "togglePaused"},    {"bracketleft", "slower"},   {"bracketright", "faster"},
        {"period", "step"},           {"Left", "seekBy -10000"},   {"Right", "seekBy 10000"},
        {"Home", "seek 0"},
    };
    whileWindowRuns([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            ASSERT_TRUE(xdotool(std::string("key ") + c.key));
            EXPECT_TRUE(eventually([&] { return !control.peekCalls().empty(); }));
            std::this_thread::sleep_for(50ms);  // a second request would show now
            EXPECT_THAT(control.takeCalls(), ElementsAre(c.call));
        }
        // Other keys, and the playback keys with Control, are the viewer's.
        ASSERT_TRUE(xdotool("key a ctrl+bracketleft"));
        EXPECT_TRUE(eventually([&] { return onGui([&] { return receiver.keys.size(); }) >= 6; }));
        EXPECT_TRUE(control.takeCalls().empty());
    });
    // Press and release of each: a, Control, [ (nothing of the keys above).
    ASSERT_EQ(receiver.keys.size(), 6u);
    EXPECT_EQ(receiver.keys[0].text, u"a");
    EXPECT_TRUE(receiver.keys[3].ctrl);
}

TEST_F(PlaybackBarOnDisplay, ClickOnTheTimelineSeeksToTheMomentUnderThePointer) {
    control.script({.elapsedMs = 30'000, .totalMs = 65'000});
    makeWindow(&control);
    whileWindowRuns([&] {
        const auto shown = bar();
        ASSERT_TRUE(shown);
        const CanvasRect line = shown->timelineOnScreen;
        ASSERT_GT(line.width, 200);
        const double pixelOfTime = 65'000.0 / (line.width - 1);
        const struct {
            int x;  // from the line's first pixel
            double expectedMs;
        } cases[] = {
            {0, 0},
            {(line.width - 1) / 4, (line.width - 1) / 4 * pixelOfTime},
            {(line.width - 1) / 2, (line.width - 1) / 2 * pixelOfTime},
            {line.width - 1, 65'000},
            {line.width + 3, 65'000},  // on the knob's room past the end
            {-3, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.x);
            ASSERT_TRUE(xdotool("mousemove " + std::to_string(line.left + c.x) + " " + std::to_string(line.top) +
                                " click 1"));
            EXPECT_TRUE(eventually([&] { return !control.peekCalls().empty(); }));
            std::this_thread::sleep_for(150ms);  // past the drag's pace: a second seek would show now
            const auto calls = control.takeCalls();
            ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
            ASSERT_EQ(calls[0].rfind("seek ", 0), 0u) << calls[0];
            EXPECT_NEAR(std::stod(calls[0].substr(5)), c.expectedMs, pixelOfTime);
        }
    });
}

TEST_F(PlaybackBarOnDisplay, DragSeeksAsItGoesAndWhereItEnds) {
    control.script({.elapsedMs = 0, .totalMs = 600'000});
    makeWindow(&control);
    whileWindowRuns([&] {
        const auto shown = bar();
        ASSERT_TRUE(shown);
        const CanvasRect line = shown->timelineOnScreen;
        const double pixelOfTime = 600'000.0 / (line.width - 1);
        auto at = [&](double fraction) {
            return std::to_string(line.left + static_cast<int>(std::lround(fraction * (line.width - 1)))) + " " +
                   std::to_string(line.top);
        };
        auto lastSeek = [&] {
            const auto calls = control.peekCalls();
            return calls.empty() ? -1.0 : std::stod(calls.back().substr(5));
        };
        ASSERT_TRUE(xdotool("mousemove " + at(0.1) + " mousedown 1"));
        EXPECT_TRUE(eventually([&] { return std::abs(lastSeek() - 60'000) <= pixelOfTime; }));
        // Before the button goes up the picture follows the pointer.
        ASSERT_TRUE(xdotool("mousemove " + at(0.5)));
        EXPECT_TRUE(eventually([&] { return std::abs(lastSeek() - 300'000) <= pixelOfTime; })) << lastSeek();
        ASSERT_TRUE(xdotool("mousemove " + at(0.9) + " mouseup 1"));
        EXPECT_TRUE(eventually([&] { return std::abs(lastSeek() - 540'000) <= pixelOfTime; })) << lastSeek();
        for (const std::string& call : control.takeCalls()) EXPECT_EQ(call.rfind("seek ", 0), 0u) << call;
    });
}

TEST_F(PlaybackBarOnDisplay, BarShowsTheStateUnderThePicture) {
    control.script({.elapsedMs = 12'400, .totalMs = 65'000, .paused = true, .speedIndex = 4});
    makeWindow(&control);
    // The picture keeps the area it asked for; the bar comes below it.
    EXPECT_EQ(windows->hostClientRect(), (CanvasRect{0, 0, 640, 400}));
    whileWindowRuns([&] {
        auto showing = [&](const std::string& time, const std::string& speed, bool paused) {
            return eventually([&] {
                const auto shown = bar();
                return shown && shown->time == time && shown->speed == speed && shown->paused == paused;
            });
        };
        EXPECT_TRUE(showing("0:12 / 1:05", "4x", true));
        control.script({.elapsedMs = 3'723'000, .totalMs = 36'000'000, .paused = false,
                        .speedIndex = noWaitingSpeedIndex});
        EXPECT_TRUE(showing("1:02:03 / 10:00:00", "no waiting", false));
    });
    EXPECT_TRUE(control.takeCalls().empty());
}

TEST_F(PlaybackBarOnDisplay, MenuPausesAndSetsTheSpeedWithTheCurrentOneChecked) {
    control.script({.paused = false, .speedIndex = normalSpeedIndex});
    makeWindow(&control);
    // The checked lines: pause, then the speeds.
    auto checks = [&] {
        std::vector<std::string> checked;
        for (const auto& line : onGui([&] { return windows->menuLines(); }))
            if (line.checked) checked.push_back(line.text);
        return checked;
    };
    whileWindowRuns([&] {
        ASSERT_TRUE(xdotool("key F8"));
        ASSERT_TRUE(eventually([&] { return onGui([&] { return windows->menuShowing(); }); }));
        const auto lines = onGui([&] { return windows->menuLines(); });
        std::vector<std::string> texts;
        for (const auto& line : lines) texts.push_back(line.text);
        EXPECT_THAT(texts, ElementsAre("Pause", "", "0.25x", "0.5x", "1x", "2x", "4x", "8x", "16x", "no waiting"));
        EXPECT_THAT(checks(), ElementsAre("1x"));

        // Opened again, the menu shows the state as it is then.
        ASSERT_TRUE(xdotool("key Escape"));
        ASSERT_TRUE(eventually([&] { return !onGui([&] { return windows->menuShowing(); }); }));
        control.script({.paused = true, .speedIndex = noWaitingSpeedIndex});
        ASSERT_TRUE(xdotool("key F8"));
        ASSERT_TRUE(eventually([&] { return onGui([&] { return windows->menuShowing(); }); }));
        EXPECT_THAT(checks(), ElementsAre("Pause", "no waiting"));

        windows->sendAndWait([&] { windows->chooseMenuItem(menu::firstPlaybackSpeed + 5); });
        windows->sendAndWait([&] { windows->chooseMenuItem(menu::pausePlayback); });
        EXPECT_THAT(control.takeCalls(), ElementsAre("setSpeedIndex 5", "setPaused 0"));
        ASSERT_TRUE(xdotool("key Escape"));
    });
}

TEST_F(PlaybackBarOnDisplay, WithoutAControlTheWindowIsTheViewersAsBefore) {
    makeWindow(nullptr);
    EXPECT_FALSE(windows->playbackBar());
    EXPECT_TRUE(windows->menuLines().empty());
    whileWindowRuns([&] {
        ASSERT_TRUE(xdotool("key space Home"));
        EXPECT_TRUE(eventually([&] { return onGui([&] { return receiver.keys.size(); }) >= 4; }));
    });
    ASSERT_EQ(receiver.keys.size(), 4u);
    EXPECT_EQ(receiver.keys[0].text, u" ");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    unsetenv("QT_QPA_PLATFORM");
    // Without a display every test skips; the application needs one.
    const char* display = std::getenv("DISPLAY");
    std::optional<QtApplication> application;
    if (display && *display) application.emplace("winfront_playback_display_tests");
    return RUN_ALL_TESTS();
}
