/*
 * Stands in for a real window system in the tests: window calls change plain fields under one
 * mutex, and the tests read copies of them from their own thread. attach() has to come first,
 * because it binds the call queue to the GUI thread and stores the receiver that destroyCanvas()
 * and paint() call back. Calls sent from other threads run while runLoop() is inside the queue's
 * loop. Calls meant for the GUI thread pass through checkThread(), which notes an offence instead
 * of failing, so a test runs on and looks at the list at its end.
 */
#include "RecordingWindowSystem.h"

#include <algorithm>

RecordingWindowSystem::RecordingWindowSystem() = default;

// Takes the mutex itself, so a method calls it before its own lock_guard; the mutex is not
// recursive, and the other order would deadlock on a violation. It is const because const queries
// call it, which is why the list and the mutex are mutable.
void RecordingWindowSystem::checkThread(const char* call) const {
    if (queue.isGuiThread()) return;
    std::lock_guard guard(lock);
    violations.emplace_back(call);
}

void RecordingWindowSystem::attach(WindowEvents& events) {
    // The thread that attaches becomes the GUI thread that checkThread() compares with.
    queue.bindToCurrentThread();
    receiver = &events;
}

int RecordingWindowSystem::runLoop() {
    checkThread("runLoop");
    // The loop runs without the mutex held, so the calls it carries out can use the methods that
    // take it.
    const int code = queue.loop();
    std::lock_guard guard(lock);
    loopEnded = true;
    loopEnd.notify_all();
    return code;
}

void RecordingWindowSystem::quit(int code) {
    checkThread("quit");
    queue.quit(code);
}

void RecordingWindowSystem::close() {
    checkThread("close");
    // Closed before the mutex is taken, so a thread that this releases can call straight back into
    // the object.
    queue.close();
    std::lock_guard guard(lock);
    canvasState.exists = false;
    mainExists = false;
    // Set here as well as in runLoop(), so waitLoopEnded() also returns when the loop was not
    // started, for example after a failed canvas.
    loopEnded = true;
    loopEnd.notify_all();
}

void RecordingWindowSystem::showMessage(const std::string& text) {
    checkThread("showMessage");
    std::lock_guard guard(lock);
    shownMessages.push_back(text);
}

bool RecordingWindowSystem::createMainWindow(const std::string& windowTitle, bool) {
    checkThread("createMainWindow");
    std::lock_guard guard(lock);
    title = windowTitle;
    mainExists = true;
    return true;
}

bool RecordingWindowSystem::createCanvas(std::int64_t) {
    checkThread("createCanvas");
    std::lock_guard guard(lock);
    if (canvasFails) return false;
    canvasState.exists = true;
    canvasState.visible = true;
    return true;
}

void RecordingWindowSystem::destroyCanvas() {
    checkThread("destroyCanvas");
    {
        std::lock_guard guard(lock);
        // A second call returns here, so the receiver hears once of each canvas that existed.
        if (!canvasState.exists) return;
        canvasState.exists = false;
    }
    // Called after the inner block has released the mutex, because the receiver may answer with
    // calls that take it.
    receiver->onCanvasDestroyed();
}

void RecordingWindowSystem::destroyMainWindow() {
    checkThread("destroyMainWindow");
    std::lock_guard guard(lock);
    mainExists = false;
    mainShown = false;
    // The canvas goes with its parent window; unlike destroyCanvas(), this does not tell the
    // receiver.
    canvasState.exists = false;
}

CanvasRect RecordingWindowSystem::hostClientRect() const {
    checkThread("hostClientRect");
    std::lock_guard guard(lock);
    return host;
}

// Gives the same rectangle as hostClientRect(), as if the window had no frame.
CanvasRect RecordingWindowSystem::hostWindowRect() const {
    checkThread("hostWindowRect");
    std::lock_guard guard(lock);
    return host;
}

void RecordingWindowSystem::setCanvasPosition(int x, int y) {
    checkThread("setCanvasPosition");
    std::lock_guard guard(lock);
    canvasState.rect.left = x;
    canvasState.rect.top = y;
}

void RecordingWindowSystem::setCanvasGeometry(const CanvasRect& rect, bool show) {
    checkThread("setCanvasGeometry");
    std::lock_guard guard(lock);
    canvasState.rect = rect;
    // False leaves the visibility as it was; only showCanvas(false) hides the canvas.
    if (show) canvasState.visible = true;
}

void RecordingWindowSystem::showCanvas(bool show) {
    checkThread("showCanvas");
    std::lock_guard guard(lock);
    canvasState.visible = show;
}

void RecordingWindowSystem::fitMainWindow(int width, int height, bool show) {
    checkThread("fitMainWindow");
    std::lock_guard guard(lock);
    // Only the size changes; the host keeps its left and top. A later hostClientRect() returns the
    // new size.
    host.width = width;
    host.height = height;
    mainShown = show;
}

// Has no thread check, so any thread may call it. Nothing is painted in answer; the areas only
// pile up until clearInvalidated().
void RecordingWindowSystem::invalidate(std::span<const CanvasRect> areas) {
    std::lock_guard guard(lock);
    invalid.insert(invalid.end(), areas.begin(), areas.end());
    // Counts calls, not areas, so a test can tell one call with three areas from three calls.
    ++invalidateCount;
}

void RecordingWindowSystem::paintNow() {
    checkThread("paintNow");
    std::lock_guard guard(lock);
    // Only counted: the receiver gets no onPaint() from here.
    ++paintNowCount;
}

void RecordingWindowSystem::setCanvasCursor(int, int, int, int, std::vector<std::uint32_t> argb) {
    std::lock_guard guard(lock);
    cursorPixels = std::move(argb);
}

void RecordingWindowSystem::addMenuSeparator() {
    checkThread("addMenuSeparator");
    std::lock_guard guard(lock);
    // A default entry has id 0, which marks a separator.
    entries.push_back({});
}

void RecordingWindowSystem::addMenuItem(int id, const std::string& text, bool checkable) {
    checkThread("addMenuItem");
    std::lock_guard guard(lock);
    // New items start enabled and unchecked.
    entries.push_back({id, text, checkable, true, false});
}

void RecordingWindowSystem::setMenuItemState(int id, bool enabled, bool checked) {
    std::lock_guard guard(lock);
    // An id that is not in the menu changes nothing, so this is harmless when no menu was built.
    for (auto& entry : entries)
        if (entry.id == id) {
            entry.enabled = enabled;
            entry.checked = checked;
        }
}

void RecordingWindowSystem::setClipboardText(std::string text) {
    std::lock_guard guard(lock);
    remoteClipboard = std::move(text);
    ++clipboardWriteCount;
}

std::optional<std::u16string> RecordingWindowSystem::clipboardText() {
    checkThread("clipboardText");
    std::lock_guard guard(lock);
    return localClipboard;
}

bool RecordingWindowSystem::setKeyboardGrab(bool grab) {
    checkThread("setKeyboardGrab");
    std::lock_guard guard(lock);
    // Only taking the grab can be refused; releasing it succeeds even then. A refusal leaves the
    // present state alone.
    if (grab && grabRefused) return false;
    grabbed = grab;
    return true;
}

void RecordingWindowSystem::setLocalClipboard(std::optional<std::u16string> text) {
    std::lock_guard guard(lock);
    localClipboard = std::move(text);
}

void RecordingWindowSystem::refuseKeyboardGrab(bool refuse) {
    std::lock_guard guard(lock);
    grabRefused = refuse;
}

bool RecordingWindowSystem::keyboardGrabbed() const {
    std::lock_guard guard(lock);
    return grabbed;
}

int RecordingWindowSystem::clipboardWrites() const {
    std::lock_guard guard(lock);
    return clipboardWriteCount;
}

void RecordingWindowSystem::setHostClientRect(const CanvasRect& rect) {
    std::lock_guard guard(lock);
    host = rect;
}

std::vector<RecordingWindowSystem::MenuEntry> RecordingWindowSystem::menu() const {
    std::lock_guard guard(lock);
    return entries;
}

RecordingWindowSystem::Canvas RecordingWindowSystem::canvas() const {
    std::lock_guard guard(lock);
    return canvasState;
}

std::string RecordingWindowSystem::mainWindowTitle() const {
    std::lock_guard guard(lock);
    // The title outlives the window, so existence decides whether it is reported.
    return mainExists ? title : std::string();
}

bool RecordingWindowSystem::mainWindowShown() const {
    std::lock_guard guard(lock);
    return mainShown;
}

std::vector<CanvasRect> RecordingWindowSystem::invalidated() const {
    std::lock_guard guard(lock);
    return invalid;
}

int RecordingWindowSystem::invalidateCalls() const {
    std::lock_guard guard(lock);
    return invalidateCount;
}

void RecordingWindowSystem::clearInvalidated() {
    std::lock_guard guard(lock);
    invalid.clear();
    invalidateCount = 0;
}

int RecordingWindowSystem::paintNowCalls() const {
    std::lock_guard guard(lock);
    return paintNowCount;
}

std::vector<std::uint32_t> RecordingWindowSystem::cursor() const {
    std::lock_guard guard(lock);
    return cursorPixels;
}

std::string RecordingWindowSystem::clipboard() const {
    std::lock_guard guard(lock);
    return remoteClipboard;
}

std::vector<std::string> RecordingWindowSystem::threadViolations() const {
    std::lock_guard guard(lock);
    return violations;
}

std::vector<std::string> RecordingWindowSystem::messages() const {
    std::lock_guard guard(lock);
    return shownMessages;
}

bool RecordingWindowSystem::waitLoopEnded(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    // The condition is tested first, so a loop that has already ended returns at once; false means
    // the time ran out.
    return loopEnd.wait_for(guard, timeout, [this] { return loopEnded; });
}

namespace {

class RecordingPainter final : public CanvasPainter {
public:
    void drawOneToOne(const BackBuffer& buffer, const CanvasRect& area) override {
        calls.push_back({false, area, 0, 0, pixelAt(buffer, area.left, area.top)});
    }
    void drawScaled(const BackBuffer& buffer, const CanvasRect& area, int zoom, int zoomBase) override {
        // Maps the canvas corner back to the buffer: at zoom 50 of 100, canvas x 5 reads buffer x
        // 5 * 100 / 50 = 10. The zoom must not be 0.
        calls.push_back(
            {true, area, zoom, zoomBase, pixelAt(buffer, area.left * zoomBase / zoom, area.top * zoomBase / zoom)});
    }
    std::vector<RecordingWindowSystem::PaintCall> calls;

private:
    static std::uint32_t pixelAt(const BackBuffer& buffer, int x, int y) {
        // A corner beyond the right or bottom edge, or an empty buffer, gives 0; x and y must not
        // be negative.
        return x < buffer.width() && y < buffer.height() ? buffer.at(x, y) : 0;
    }
};

}  // namespace

// Calls the receiver directly and without the mutex, since painting may call back in. The painter
// lives only for this call, and the list of invalid areas is left as it is.
std::vector<RecordingWindowSystem::PaintCall> RecordingWindowSystem::paint(const CanvasRect& area) {
    checkThread("paint");
    RecordingPainter painter;
    receiver->onPaint({&area, 1}, painter);
    return painter.calls;
}
