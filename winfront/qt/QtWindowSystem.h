#pragma once

// The window system of the viewer on Qt 6 Widgets. This header names no Qt
// type, so the rest of the project builds without Qt's headers.
#include "winfront/GuiCallQueue.h"
#include "winfront/WindowSystem.h"
#include "winfront/qt/QtApplication.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PlaybackControl;
class QObject;

// The main window (a top-level widget, centred at three quarters of the
// screen), the canvas (a native child widget, or a native window inside a
// foreign X11 window), the window menu (opened with F8, or with the context
// menu of the main window's border) and the event loop.
//
// Cross-thread calls go through a GuiCallQueue woken by a queued Qt call:
// post() returns at once, sendAndWait() runs the call at once on the GUI
// thread and otherwise waits until the GUI thread ran it or the window
// system was closed, so no caller waits for a loop that has ended.
// Invalidations from any thread are collected and reach the canvas as one
// repaint request per turn of the loop.
//
// Geometry crosses this interface in device pixels: one remote pixel at
// 100 % is one pixel of the screen whatever the device pixel ratio.
class QtWindowSystem final : public WindowSystem {
public:
    QtWindowSystem();
    // Closes the windows when that did not happen yet (on the GUI thread; on
    // any other thread the Qt objects are handed to the GUI thread).
    ~QtWindowSystem() override;

    void attach(WindowEvents& events) override;
    bool isGuiThread() const override { return queue.isGuiThread(); }
    bool post(std::function<void()> fn) override { return queue.post(std::move(fn)); }
    bool sendAndWait(std::function<void()> fn) override { return queue.sendAndWait(std::move(fn)); }
    int runLoop() override;
    void quit(int code) override;
    void close() override;
    void showMessage(const std::string& text) override;

    bool createMainWindow(const std::string& title, bool playback) override;
    bool createCanvas(std::int64_t parentWindow) override;
    void destroyCanvas() override;
    void destroyMainWindow() override;
    std::uint64_t mainWindowId() const override;
    std::uint64_t canvasId() const override;

    CanvasRect hostClientRect() const override;
    CanvasRect hostWindowRect() const override;
    void setCanvasPosition(int x, int y) override;
    void setCanvasGeometry(const CanvasRect& rect, bool show) override;
    void showCanvas(bool show) override;
    void fitMainWindow(int width, int height, bool show) override;

    void invalidate(std::span<const CanvasRect> areas) override;
    void paintNow() override;
    void setCanvasCursor(int hotX, int hotY, int width, int height, std::vector<std::uint32_t> argb) override;

    void addMenuSeparator() override;
    void addMenuItem(int id, const std::string& text, bool checkable) override;
    void setMenuItemState(int id, bool enabled, bool checked) override;

    bool setKeyboardGrab(bool grab) override;
    void setClipboardText(std::string text) override;
    std::optional<std::u16string> clipboardText() override;

    // The player's controls (QtPlaybackBar): a bar under the picture, the
    // playback keys and the pause and speed items of the window menu, all
    // driving this control. Set before the GUI thread uses the window system
    // (the player does it where it makes it); a playback main window made
    // then has them. Null, the default: none, and the window is the viewer's.
    // The control must outlive the windows (close()).
    void setPlaybackControl(PlaybackControl* control);

    // ---- For tools and tests, on the GUI thread ----
    // The canvas as it is drawn now (0xFFRRGGBB), in device pixels.
    std::vector<std::uint32_t> grabCanvas(int& width, int& height) const;
    // Opens the window menu as F8 does; whether it is showing.
    void openMenu();
    bool menuShowing() const;
    struct MenuLine {
        int id = 0;  // 0 for a separator
        std::string text;
        bool enabled = true;
        bool checkable = false;
        bool checked = false;
    };
    // The menu's lines as the user sees them.
    std::vector<MenuLine> menuLines() const;
    // Chooses a menu item as the user would.
    void chooseMenuItem(int id);
    // Whether the viewer holds the keyboard grab now.
    bool keyboardGrabbed() const;
    // The device pixel ratio of the canvas.
    double devicePixelRatio() const;
    // The cursor image installed on the canvas (0xAARRGGBB) and its hotspot.
    std::vector<std::uint32_t> canvasCursor(int& width, int& height, int& hotX, int& hotY) const;
    // What the playback bar shows, and where its timeline's line is on the
    // screen (device pixels, one pixel high: the start of the recording at
    // its left end); nothing when the window has no bar.
    struct PlaybackBarView {
        std::string time;
        std::string speed;
        bool paused = false;
        CanvasRect timelineOnScreen;
    };
    std::optional<PlaybackBarView> playbackBar() const;

    // The Qt objects and their state (defined with the widgets).
    struct Gui;

private:
    void flushInvalid();
    void ensureMenu();
    bool createCanvasWidget(std::int64_t parentWindow);

    // The receiver of the queued calls that wake the GUI thread: set by
    // attach(), deleted by close() after the queue stopped taking calls.
    std::atomic<QObject*> waker{nullptr};
    GuiCallQueue queue;
    std::unique_ptr<Gui> gui;  // the Qt objects: GUI thread only
    std::atomic<bool> closed{false};

    std::mutex invalidLock;  // the invalid areas collected from every thread
    std::vector<CanvasRect> invalidAreas;
    bool flushPosted = false;
};
