// The Qt window system on Qt's offscreen platform: painting the back buffer
// one to one and scaled, the calls from other threads (also after the loop
// ended), the menu and the cursor.
#include "winfront/BackBuffer.h"
#include "winfront/qt/QtWindowSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The viewer's side of the window events: paints a back buffer and notes
// what the windows reported.
class Receiver final : public WindowEvents {
public:
    BackBuffer buffer;
    int zoom = 100;
    std::vector<int> commands;
    int closeRequests = 0;
    int canvasGone = 0;

    void onHostResized() override {}
    void onMainWindowClose() override { ++closeRequests; }
    void onCanvasDestroyed() override { ++canvasGone; }
    void onPaint(std::span<const CanvasRect> areas, CanvasPainter& painter) override {
        for (const CanvasRect& area : areas)
            if (zoom == 100)
                painter.drawOneToOne(buffer, area);
            else
                painter.drawScaled(buffer, area, zoom, 100);
    }
    void onMenuCommand(int id) override { commands.push_back(id); }
    void onPointer(int, int, std::uint8_t) override {}
    void onWheel(int, int, std::uint8_t, int) override {}
    void onKey(const KeyInput& key) override { keys.push_back(key); }
    void onCharacters(std::u16string_view) override {}
    void onKeyboardFocus(bool) override {}
    void onMenuVisible(bool visible) override { menuVisible.push_back(visible); }
    void onLocalClipboardChanged(bool) override {}

    std::vector<KeyInput> keys;
    std::vector<bool> menuVisible;
};

class QtWindowSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_unique<QtWindowSystem>();
        windows->attach(receiver);
        ASSERT_TRUE(windows->createMainWindow("test", false));
        ASSERT_TRUE(windows->createCanvas(0));
    }
    void TearDown() override { windows->close(); }

    // Shows a remote screen of the back buffer's size at the receiver's zoom.
    void showCanvas() {
        const int w = receiver.buffer.width() * receiver.zoom / 100;
        const int h = receiver.buffer.height() * receiver.zoom / 100;
        windows->setCanvasGeometry({0, 0, w, h}, true);
        windows->fitMainWindow(w, h, true);
    }

    // Runs the loop until `done` holds (or a second passed).
    void runLoopUntil(const std::function<bool()>& done) {
        std::thread watcher([&] {
            const auto deadline = std::chrono::steady_clock::now() + 1s;
            while (std::chrono::steady_clock::now() < deadline) {
                bool finished = false;
                if (!windows->sendAndWait([&] { finished = done(); })) return;
                if (finished) break;
                std::this_thread::sleep_for(5ms);
            }
            windows->post([&] { windows->quit(0); });
        });
        windows->runLoop();
        watcher.join();
    }

    Receiver receiver;
    std::unique_ptr<QtWindowSystem> windows;
};

// Four quadrants of distinct colours: scaling keeps each one's centre.
void paintQuadrants(BackBuffer& buffer, int width, int height) {
    buffer.reset(width, height, 0);
    buffer.fill(0, 0, width / 2, height / 2, BackBuffer::opaque(255, 0, 0));
    buffer.fill(width / 2, 0, width - width / 2, height / 2, BackBuffer::opaque(0, 255, 0));
    buffer.fill(0, height / 2, width / 2, height - height / 2, BackBuffer::opaque(0, 0, 255));
    buffer.fill(width / 2, height / 2, width - width / 2, height - height / 2, BackBuffer::opaque(255, 255, 255));
}

TEST_F(QtWindowSystemTest, PaintsTheBackBufferPixelForPixelAtFullSize) {
    receiver.buffer.reset(64, 48, BackBuffer::opaque(0, 0, 50));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            receiver.buffer.fill(x, y, 1, 1, BackBuffer::opaque(std::uint8_t(x * 4), std::uint8_t(y * 5), 77));
    showCanvas();
    // Also with a device pixel ratio (QT_SCALE_FACTOR): one back-buffer
    // pixel per device pixel.
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    EXPECT_EQ(windows->devicePixelRatio(), scale ? std::atof(scale) : 1.0);
    int w = 0, h = 0;
    const auto shown = windows->grabCanvas(w, h);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(shown[static_cast<std::size_t>(y) * w + x], receiver.buffer.at(x, y)) << x << "," << y;
}

TEST_F(QtWindowSystemTest, PaintsScaledSmoothlyAboveAndBelowHalfSize) {
    for (int zoom : {75, 50, 25, 10}) {
        SCOPED_TRACE(zoom);
        paintQuadrants(receiver.buffer, 400, 200);
        receiver.zoom = zoom;
        showCanvas();
        int w = 0, h = 0;
        const auto shown = windows->grabCanvas(w, h);
        ASSERT_EQ(w, 400 * zoom / 100);
        ASSERT_EQ(h, 200 * zoom / 100);
        auto at = [&](int x, int y) { return shown[static_cast<std::size_t>(y) * w + x]; };
        EXPECT_EQ(at(w / 4, h / 4), 0xFFFF0000u);
        EXPECT_EQ(at(3 * w / 4, h / 4), 0xFF00FF00u);
        EXPECT_EQ(at(w / 4, 3 * h / 4), 0xFF0000FFu);
        EXPECT_EQ(at(3 * w / 4, 3 * h / 4), 0xFFFFFFFFu);
    }
    // Below half size a one-pixel line still shows (averaged in, not skipped).
    receiver.buffer.reset(400, 200, BackBuffer::opaque(0, 0, 0));
    receiver.buffer.fill(201, 0, 1, 200, BackBuffer::opaque(255, 255, 255));
    receiver.zoom = 10;
    showCanvas();
    int w = 0, h = 0;
    const auto shown = windows->grabCanvas(w, h);
    std::uint32_t brightest = 0;
    for (int x = 0; x < w; ++x) brightest = std::max(brightest, shown[static_cast<std::size_t>(h / 2) * w + x] & 0xFF);
    EXPECT_GT(brightest, 0u) << "the line vanished";
}

TEST_F(QtWindowSystemTest, CallsFromOtherThreadsRunOnTheGuiThreadInOrder) {
    std::vector<int> seen;
    const auto gui = std::this_thread::get_id();
    std::thread other([&] {
        EXPECT_FALSE(windows->isGuiThread());
        windows->post([&] { seen.push_back(1); });
        EXPECT_TRUE(windows->sendAndWait([&] {
            EXPECT_EQ(std::this_thread::get_id(), gui);
            seen.push_back(2);
        }));
        windows->post([&] { windows->quit(5); });
    });
    EXPECT_EQ(windows->runLoop(), 5);
    other.join();
    EXPECT_THAT(seen, ::testing::ElementsAre(1, 2));
    // On the GUI thread a send runs at once.
    EXPECT_TRUE(windows->sendAndWait([&] { seen.push_back(3); }));
    EXPECT_EQ(seen.back(), 3);
}

TEST_F(QtWindowSystemTest, QuitBeforeTheLoopEndsItAtOnce) {
    windows->quit(0);
    EXPECT_EQ(windows->runLoop(), 0);
}

TEST_F(QtWindowSystemTest, NoCallerWaitsForALoopThatEnded) {
    // A thread waiting while the loop ends is released when the windows close.
    std::promise<bool> waiting;
    std::thread late;
    std::thread early([&] {
        windows->post([&] {
            windows->quit(0);
            late = std::thread([&] { waiting.set_value(windows->sendAndWait([] {})); });
        });
    });
    windows->runLoop();
    early.join();
    auto result = waiting.get_future();
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);  // nothing runs the call now
    windows->close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    late.join();
    // After the close nothing is taken any more.
    std::thread after([&] {
        EXPECT_FALSE(windows->sendAndWait([] {}));
        EXPECT_FALSE(windows->post([] {}));
    });
    after.join();
}

TEST_F(QtWindowSystemTest, MenuShowsTheViewersStatesAndReportsChoices) {
    windows->addMenuSeparator();
    windows->addMenuItem(1134, "Full Colors", true);
    windows->addMenuItem(1129, "Task Manager", false);
    std::thread other([&] {
        windows->setMenuItemState(1134, true, true);
        windows->setMenuItemState(1129, false, false);
    });
    other.join();
    runLoopUntil([&] { return windows->menuLines().size() == 3 && windows->menuLines()[1].checked; });
    const auto lines = windows->menuLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].id, 0);
    EXPECT_EQ(lines[1].text, "Full Colors");
    EXPECT_TRUE(lines[1].checkable);
    EXPECT_TRUE(lines[1].checked);
    EXPECT_FALSE(lines[2].enabled);

    // Choosing a checked item reports it and leaves the mark to the viewer.
    windows->chooseMenuItem(1134);
    windows->chooseMenuItem(1129);  // greyed: nothing
    EXPECT_THAT(receiver.commands, ::testing::ElementsAre(1134));
    EXPECT_TRUE(windows->menuLines()[1].checked);

    showCanvas();
    windows->openMenu();
    EXPECT_TRUE(windows->menuShowing());
    // The viewer hears of the menu, which holds the keyboard while it shows.
    EXPECT_THAT(receiver.menuVisible, ::testing::ElementsAre(true));
    EXPECT_FALSE(windows->keyboardGrabbed());
    EXPECT_FALSE(windows->setKeyboardGrab(true));
}

TEST_F(QtWindowSystemTest, CursorFromArgbPixelsAndHotspot) {
    std::vector<std::uint32_t> pixels(8 * 6, 0x00000000);
    pixels[0] = 0xFF112233;
    pixels[8 * 6 - 1] = 0xFFFFFFFF;
    windows->setCanvasCursor(2, 3, 8, 6, pixels);
    runLoopUntil([&] {
        int w, h, x, y;
        return !windows->canvasCursor(w, h, x, y).empty();
    });
    int w = 0, h = 0, x = 0, y = 0;
    EXPECT_EQ(windows->canvasCursor(w, h, x, y), pixels);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 3);
}

TEST_F(QtWindowSystemTest, DestroyingTheCanvasReportsIt) {
    windows->destroyCanvas();
    EXPECT_EQ(receiver.canvasGone, 1);
    EXPECT_EQ(windows->canvasId(), 0u);
    int w = 0, h = 0;
    EXPECT_TRUE(windows->grabCanvas(w, h).empty());
}

}  // namespace

int main(int argc, char** argv) {
    // The windows exist without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QtApplication application("winfront_qt_tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
