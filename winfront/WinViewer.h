#pragma once

#include "core/Viewer.h"
#include "winfront/BackBuffer.h"
#include "winfront/FrameMirror.h"
#include "winfront/HeldKeys.h"
#include "winfront/PictureAudit.h"
#include "winfront/KeyboardInputFilter.h"
#include "winfront/WinKeyMap.h"
#include "winfront/WindowMenu.h"
#include "winfront/WindowSystem.h"
#include "winfront/ZoomMath.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The viewer with a window: the canvas that shows the remote screen, the
// main window around it (absent when the viewer lives inside a foreign
// window), the window menu and the message loop. Every rule that needs no
// display lives here; the windows themselves are reached through a
// WindowSystem.
//
// Threads. The thread that calls run() is the GUI thread: only it touches the
// windows. Other threads reach it by posting (refresh, closeGUI, cursor,
// invalidation, menu states) or by sending and waiting (requestResize,
// onFrameBufferResize, onServerCutText, and the scale commands when they come
// from the control channel); a wait ends at once when the GUI has gone.
// The session thread writes the back buffer under drawingLock, which it holds
// from onDrawBegin to onDrawEnd except around socket waits (onDrawLock); the
// GUI thread takes it to paint. The session thread never waits for the GUI
// thread while it holds the lock.
//
// Keyboard. Keys reach the agent as keysyms: keys with a fixed meaning by
// their virtual key, the others by the characters the layout produced. Each
// key remembers what its press sent, so its release sends the same keysyms
// whatever changed in between, and every key still down is released on the
// agent when the window loses the focus or closes. The keyboard filter keeps
// the keys the desktop would act on (Windows keys, Menu, Alt+Tab) for the
// agent while the window is active; its thread takes and releases the grab.
class WinViewer : public Viewer, private WindowEvents, private KeyboardInputFilterListener, private KeyboardGrabber {
public:
    WinViewer(std::shared_ptr<ViewerParameters> parameters, std::shared_ptr<WindowSystem> windows);
    // Touches no window: the windows are destroyed by run() on the GUI thread.
    ~WinViewer() override;

    // ViewerInterface.
    void changeColor(int colors) override;
    void refresh() override;
    void record(bool start) override;
    void yieldControl(bool yield) override;
    void fitScreen() override;
    void zoomIn() override;
    void zoomOut() override;
    void showCanvas(bool show) override;
    void requestResize() override;
    int run() override;
    void closeGUI() override;
    void copyBackBuffer(void* buffer) override;
    void waitGUIReady() override;
    void setCursorShape(int hotX, int hotY, int width, int height, const std::uint32_t* pixels,
                        int byteLength) override;
    void setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;
    void drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;

    // RDCoreListener.
    void onCapabilities() override;
    void onConnected() override;
    void onMonitorCountChanged() override;
    void onFrameBufferResize(int width, int height) override;
    bool onRegionUpdatedDirect(int x, int y, int w, int h) override;
    bool onRegionUpdated(int x, int y, int w, int h) override;
    void onDrawBegin(bool defer) override;
    bool onSolidRegion(int x, int y, int w, int h) override;
    void onSolidRegions(const SolidRegion* regions, int count) override;
    bool onPixelRegion(int x, int y, int w, int h) override;
    bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) override;
    void onDrawEnd() override;
    void onControlChanged(bool customerYielded) override;
    void onStartRecording() override;
    void onForegroundWindowInvalid(bool invalid) override;
    void onUACRequest(bool request) override;
    void onServerCutText(const char* text, int length) override;
    void onDrawLock(bool take) override;

    // Scaling and placement, on the GUI thread.
    // Sets the zoom that fits the remote screen into the host; returns it,
    // or -1 (zoom unchanged) when either size is unknown.
    int calculateScaling();
    void calculateZoomMax();
    void onResize();
    // Places and repaints the canvas after a zoom command.
    void zoom();
    // Centres the canvas, unchanged in size, in the host area at (left, top).
    void moveCanvas(int left, int top);
    // Marks a frame-buffer rectangle invalid on the canvas (any thread that
    // draws; collected until onDrawEnd inside an update).
    void invalidateCanvasRect(int x, int y, int w, int h);

    // Sends a character that arrived without a key: a press and a release.
    void processCharEvent(char16_t unit);
    // Sends one keysym as a press and a release (nothing in view-only mode
    // or while not connected).
    void typeKeysym(std::uint32_t keysym);
    // The operator's keyboard switch: whether the viewer keeps the whole
    // keyboard while its window is active.
    void toggleKeyboardGrab();
    // What the agent announced it can take: the euro sign as a keysym, and
    // clipboard text as UTF-8 (any thread).
    bool agentHasUnicodeKeyboard() const { return agentUnicodeKeyboard; }
    bool agentHasUnicodeClipboard() const { return agentUnicodeClipboard; }
    // The keyboard filter (GUI thread; empty before the windows exist and
    // after they are gone).
    const std::shared_ptr<KeyboardInputFilter>& getKeyboardFilter() const { return keyboardFilter; }

    // Runs the operation of a window menu command; false for other ids.
    bool dispatchMenuCommand(int id);
    std::optional<menu::ItemState> menuItem(int id) const { return menuState.get(id); }

    // Compares the back buffer with the framebuffer after every update from
    // now on (a diagnostic; set before the session starts).
    void auditPicture(std::shared_ptr<PictureAudit> audit) { pictureAudit = std::move(audit); }

    // A copy of the back buffer (0xFFRRGGBB) and its size.
    std::vector<std::uint32_t> snapshot(int& width, int& height) const;
    bool writeScreenshot(const std::filesystem::path& file) const;

    // The upper bound zoomIn uses when nothing has established one: the
    // host area gives none when the remote screen does not fit into it.
    static constexpr int fallbackZoomMax = zoommath::fallbackZoomMax;
    // The colour of a new back buffer until the first update arrives.
    static constexpr std::uint32_t emptyScreenColour = BackBuffer::opaque(0, 0, 50);

protected:
    // Sends one pointer event to the agent.
    virtual void sendPointer(int x, int y, std::uint8_t buttons);
    // Sends one key event to the agent (nothing while not connected; the
    // euro sign as 'e' to an agent without Unicode keyboard support).
    virtual void transmitKey(std::uint32_t keysym, bool down);
    // Solid regions only widen the area to convert and repaint.
    bool keepsOnlyDecodedArea() const override { return true; }
    // Makes the picture of a new remote size, in the screen's colour before
    // any update (GUI thread, under the drawing lock); may throw
    // std::bad_alloc.
    virtual void allocatePicture(int width, int height);
    // The picture the canvas is painted from: one 32-bit value a pixel.
    int pictureBytesPerPixel() const override { return sizeof(std::uint32_t); }

private:
    class DrawingScope;

    // WindowEvents, on the GUI thread.
    void onHostResized() override;
    void onMainWindowClose() override;
    void onCanvasDestroyed() override;
    void onPaint(std::span<const CanvasRect> areas, CanvasPainter& painter) override;
    void onMenuCommand(int id) override;
    void onPointer(int x, int y, std::uint8_t buttons) override;
    void onWheel(int x, int y, std::uint8_t buttons, int delta) override;
    void onKey(const KeyInput& key) override;
    void onCharacters(std::u16string_view text) override;
    void onKeyboardFocus(bool focused) override;
    void onMenuVisible(bool visible) override;
    void onLocalClipboardChanged(bool ownedByViewer) override;

    // KeyboardInputFilterListener, on the GUI thread.
    void onMenuKey(bool down) override;
    void onControlLeft(bool down) override;
    void onControlRight(bool down) override;
    void onTab(bool down) override;
    void onWindowsLeft(bool down) override;
    void onWindowsRight(bool down) override;
    void onPrintScreen(bool down) override;
    // KeyboardGrabber: the filter's thread asks, the GUI thread grabs.
    void requestGrab(bool grab, std::function<void(bool ok)> done) override;

    // The key path: the keysyms a key press sends, in order.
    std::vector<std::uint32_t> keysymsForKey(const KeyInput& key);
    void pressKey(std::uint32_t keyCode, std::vector<std::uint32_t> keysyms);
    void releaseKey(std::uint32_t keyCode);
    // Sends a key the filter took, remembered like the key being handled.
    void sendFilteredKey(std::uint32_t keysym, bool down);
    void releaseHeldKeys();
    void createKeyboardFilter();
    void updateForeground();

    bool createGUI();
    void createMenu();
    void refreshColourChecks();
    void setControlItems(bool operatorHasControl);
    void setRecordingItems(bool recordingAllowed);
    void updateRemoteFits();
    // A new picture of the remote size (GUI thread). A picture beyond the
    // screen budget, or one that cannot be allocated, ends the session with
    // the reason and leaves an empty picture; false then.
    bool makePicture(int width, int height);
    void forwardPointer(int x, int y, std::uint8_t buttons, int wheelNotches);
    void ensureZoomMax();

    bool onGuiThread() const { return guiThreadId.load() == std::this_thread::get_id(); }
    // Runs fn on the GUI thread and waits; false when there is no GUI to run it.
    bool handOff(std::function<void()> fn);

    // The drawing lock as held by the session thread across an update.
    bool holdsDrawingLock() const { return drawingLockHolder.load() == std::this_thread::get_id(); }
    void takeDrawingLock();
    void releaseDrawingLock();
    // Issues the invalidations collected during an update.
    void flushPendingRects();
    // Converts what the decoders wrote since the last conversion into the
    // back buffer (under the drawing lock) and returns it.
    CanvasRect convertDecoded();
    // Converts and invalidates what is still unconverted (end of an update).
    void drawRestOfDecoded();
    void auditPictureNow();

    // The remote screen's size and the host area's as last placed.
    zoommath::Size remoteSize() const;
    zoommath::Size clientSize() const;

    std::shared_ptr<WindowSystem> windows;
    std::atomic<std::thread::id> guiThreadId{};
    std::int64_t parentWindow = 0;  // GUI thread
    std::atomic<bool> canvasAlive{false};
    menu::MenuState menuState;

    mutable std::mutex drawingLock;  // screen's picture
    std::atomic<std::thread::id> drawingLockHolder{};
    // The back buffer and the area the decoders wrote into the framebuffer
    // since it was last converted; the area is touched only by the session
    // thread.
    FrameMirror screen;
    std::shared_ptr<PictureAudit> pictureAudit;  // set before the session starts
    bool auditPending = false;                   // the picture awaits a new size; under the drawing lock
    // The current update's invalidations: touched only by the thread that
    // holds the drawing lock for the update.
    bool deferInvalidation = false;
    std::vector<CanvasRect> pendingRects;

    // Keyboard state, GUI thread only.
    std::shared_ptr<WinKeyMap> keyMap = std::make_shared<WinKeyMap>();
    std::shared_ptr<KeyboardInputFilter> keyboardFilter;
    HeldKeys heldKeys;
    // What the filter sent while it handled the current key.
    std::vector<std::uint32_t> filteredKeysyms;
    bool keyboardFocus = false;
    bool menuVisible = false;
    // The agent's capabilities as the session thread last read them: the
    // GUI thread must not read the client's record while it is written.
    std::atomic<bool> agentUnicodeKeyboard{false};
    std::atomic<bool> agentUnicodeClipboard{false};
};
