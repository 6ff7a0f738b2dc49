#pragma once

#include "winfront/CanvasRect.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class BackBuffer;

// Draws the back buffer onto the canvas during a paint (GUI thread). The
// rectangle is in canvas device pixels.
class CanvasPainter {
public:
    // One back-buffer pixel per canvas pixel: the same rectangle of both.
    virtual void drawOneToOne(const BackBuffer& buffer, const CanvasRect& area) = 0;
    // The back buffer scaled by zoom / zoomBase, smoothly filtered; only the
    // canvas area is drawn.
    virtual void drawScaled(const BackBuffer& buffer, const CanvasRect& area, int zoom, int zoomBase) = 0;

protected:
    ~CanvasPainter() = default;
};

// One key event as the desktop reported it.
struct KeyInput {
    bool down = false;
    bool autoRepeat = false;
    // The physical key, the same for its press and its release.
    std::uint32_t keyCode = 0;
    // The X11 keysym the layout gave the key (it tells left and right
    // modifiers and dead keys apart); 0 when the platform has none.
    std::uint32_t nativeKeysym = 0;
    // The virtual key of a key with a fixed meaning (vk:: in WinKeyMap.h);
    // 0 for keys that make characters.
    std::uint32_t virtualKey = 0;
    // The characters the layout produced for the key (UTF-16).
    std::u16string text;
    // Modifiers held when the key was pressed (either hand).
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool capsLock = false;
};

// What the window system reports to the viewer. Every call comes on the GUI
// thread, from inside runLoop().
class WindowEvents {
public:
    // The main window's client area changed size.
    virtual void onHostResized() = 0;
    // The user asked to close the main window.
    virtual void onMainWindowClose() = 0;
    // The canvas is gone (destroyCanvas, or its host went away).
    virtual void onCanvasDestroyed() = 0;
    // Part of the canvas must be drawn now.
    virtual void onPaint(std::span<const CanvasRect> areas, CanvasPainter& painter) = 0;
    // A window menu item was chosen.
    virtual void onMenuCommand(int id) = 0;
    // Pointer position in canvas device pixels and the buttons held (1 left,
    // 2 middle, 4 right).
    virtual void onPointer(int x, int y, std::uint8_t buttons) = 0;
    // A wheel turn: delta in eighths of a degree (120 a notch, positive away
    // from the user).
    virtual void onWheel(int x, int y, std::uint8_t buttons, int delta) = 0;
    // A key of a viewer window went down or up.
    virtual void onKey(const KeyInput& key) = 0;
    // Characters that arrived without a key (an input method's text).
    virtual void onCharacters(std::u16string_view text) = 0;
    // A viewer window gained or lost the keyboard focus.
    virtual void onKeyboardFocus(bool focused) = 0;
    // The window menu opened (the window system has released the keyboard
    // grab for it) or closed.
    virtual void onMenuVisible(bool visible) = 0;
    // The desktop's clipboard changed; ownedByViewer when the viewer's own
    // write changed it.
    virtual void onLocalClipboardChanged(bool ownedByViewer) = 0;

protected:
    ~WindowEvents() = default;
};

// The window system under the viewer: two windows (a main window, absent
// when the canvas lives in a foreign host window, and the canvas), the
// window menu, the message loop and the way other threads reach it.
//
// Threads: the thread that calls attach() is the GUI thread. The calls marked
// "any thread" may be made from every thread; all others only on the GUI
// thread. After the loop has ended and close() has run, no call runs any
// more: post() and sendAndWait() return false and nothing is drawn.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // ---- Threads and the loop ----
    // Binds the calling thread as the GUI thread and names the receiver of
    // the window events.
    virtual void attach(WindowEvents& events) = 0;
    // Any thread. Whether the caller is the GUI thread.
    virtual bool isGuiThread() const = 0;
    // Any thread. Runs fn later on the GUI thread; false once closed.
    virtual bool post(std::function<void()> fn) = 0;
    // Any thread. Runs fn on the GUI thread and returns when it ran (at once
    // on the GUI thread itself). False, without running it, when the loop
    // has ended or ends while the caller waits: a caller never waits for a
    // GUI that is gone.
    virtual bool sendAndWait(std::function<void()> fn) = 0;
    // Runs the loop until quit(); returns the quit code, or -1 when the loop
    // itself failed.
    virtual int runLoop() = 0;
    // Ends the loop with the code (also when asked before the loop started).
    virtual void quit(int code) = 0;
    // Ends the window system: no further call runs, threads waiting in
    // sendAndWait are released, the windows are destroyed.
    virtual void close() = 0;
    // Shows a message box with one OK button.
    virtual void showMessage(const std::string& text) = 0;

    // ---- Windows ----
    // The top-level window, hidden until fitMainWindow shows it; icon of the
    // player when playback is set.
    virtual bool createMainWindow(const std::string& title, bool playback) = 0;
    // The canvas: a child of the main window, or inside the foreign window
    // `parentWindow` when it is not 0.
    virtual bool createCanvas(std::int64_t parentWindow) = 0;
    virtual void destroyCanvas() = 0;
    virtual void destroyMainWindow() = 0;
    // Native identifiers, for the log and for tools that drive the window.
    virtual std::uint64_t mainWindowId() const = 0;
    virtual std::uint64_t canvasId() const = 0;

    // ---- Geometry (device pixels) ----
    // The host's client area: the main window's, or the foreign window's.
    virtual CanvasRect hostClientRect() const = 0;
    // The host's outer rectangle on the screen.
    virtual CanvasRect hostWindowRect() const = 0;
    virtual void setCanvasPosition(int x, int y) = 0;
    virtual void setCanvasGeometry(const CanvasRect& rect, bool show) = 0;
    virtual void showCanvas(bool show) = 0;
    // Gives the main window a client area of width x height, shown or hidden.
    virtual void fitMainWindow(int width, int height, bool show) = 0;

    // ---- Drawing ----
    // Any thread. Marks canvas areas for repainting; coalesced and painted
    // by the GUI thread later.
    virtual void invalidate(std::span<const CanvasRect> areas) = 0;
    // Paints the invalid areas now.
    virtual void paintNow() = 0;
    // Any thread. The canvas cursor: width x height pixels 0xAARRGGBB.
    virtual void setCanvasCursor(int hotX, int hotY, int width, int height, std::vector<std::uint32_t> argb) = 0;

    // ---- Menu ----
    virtual void addMenuSeparator() = 0;
    virtual void addMenuItem(int id, const std::string& text, bool checkable) = 0;
    // Any thread.
    virtual void setMenuItemState(int id, bool enabled, bool checked) = 0;

    // ---- Keyboard ----
    // Takes (or releases) the whole keyboard for the viewer's active window,
    // so that keys the desktop would act on reach the viewer. False when it
    // could not be taken (no active window, the menu is open, another
    // program holds the keyboard).
    virtual bool setKeyboardGrab(bool grab) = 0;

    // ---- Clipboard ----
    // Any thread. Puts UTF-8 text on the system clipboard.
    virtual void setClipboardText(std::string text) = 0;
    // The text on the system clipboard; nothing when it holds no text.
    virtual std::optional<std::u16string> clipboardText() = 0;
};
