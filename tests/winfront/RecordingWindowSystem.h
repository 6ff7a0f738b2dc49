#pragma once

// A window system without a display: it keeps what the viewer asked of its
// windows, runs the GUI calls on the thread that runs its loop, and notes
// every window call made off the GUI thread.
#include "winfront/BackBuffer.h"
#include "winfront/GuiCallQueue.h"
#include "winfront/WindowSystem.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RecordingWindowSystem : public WindowSystem {
public:
    RecordingWindowSystem();

    // ---- WindowSystem ----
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
    std::uint64_t mainWindowId() const override { return 1; }
    std::uint64_t canvasId() const override { return 2; }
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

    // ---- What the tests set ----
    // The host's client area (0 x 0 until set: the remote screen never fits).
    void setHostClientRect(const CanvasRect& rect);
    // Refuse to create the canvas, as a window system without resources would.
    void failCanvasCreation() { canvasFails = true; }
    // The text another program put on the desktop's clipboard.
    void setLocalClipboard(std::optional<std::u16string> text);
    // Refuse the keyboard grab, as a desktop whose keyboard is held would.
    void refuseKeyboardGrab(bool refuse);

    // ---- What the tests read ----
    struct MenuEntry {
        int id = 0;  // 0 for a separator
        std::string text;
        bool checkable = false;
        bool enabled = true;
        bool checked = false;
    };
    struct Canvas {
        bool exists = false;
        CanvasRect rect;
        bool visible = false;
    };
    std::vector<MenuEntry> menu() const;
    Canvas canvas() const;
    std::string mainWindowTitle() const;
    bool mainWindowShown() const;
    // Invalidated areas in the order they came, and how many invalidate calls.
    std::vector<CanvasRect> invalidated() const;
    int invalidateCalls() const;
    void clearInvalidated();
    int paintNowCalls() const;
    std::vector<std::uint32_t> cursor() const;
    // The last text the viewer put on the clipboard (UTF-8), and how often it wrote.
    std::string clipboard() const;
    int clipboardWrites() const;
    bool keyboardGrabbed() const;
    std::vector<std::string> threadViolations() const;
    std::vector<std::string> messages() const;
    // Waits until the loop has ended.
    bool waitLoopEnded(std::chrono::milliseconds timeout);
    // Paints the invalid areas through the viewer, as a real window would,
    // into a painter that records what it was asked to draw.
    struct PaintCall {
        bool scaled = false;
        CanvasRect area;
        int zoom = 0;
        int zoomBase = 0;
        std::uint32_t firstPixel = 0;  // the back buffer at the area's top-left
    };
    std::vector<PaintCall> paint(const CanvasRect& area);
    // Delivers window events as the user would cause them (GUI thread).
    WindowEvents& events() { return *receiver; }

private:
    // Notes a window call made off the GUI thread.
    void checkThread(const char* call) const;

    GuiCallQueue queue;
    WindowEvents* receiver = nullptr;
    mutable std::mutex lock;  // everything below
    std::condition_variable loopEnd;
    bool loopEnded = false;
    bool canvasFails = false;
    CanvasRect host;
    std::string title;
    bool mainShown = false;
    bool mainExists = false;
    Canvas canvasState;
    std::vector<MenuEntry> entries;
    std::vector<CanvasRect> invalid;
    int invalidateCount = 0;
    int paintNowCount = 0;
    std::vector<std::uint32_t> cursorPixels;
    std::string remoteClipboard;
    int clipboardWriteCount = 0;
    std::optional<std::u16string> localClipboard;
    bool grabRefused = false;
    bool grabbed = false;
    mutable std::vector<std::string> violations;
    std::vector<std::string> shownMessages;
};
