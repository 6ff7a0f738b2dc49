#include "winfront/WinViewer.h"

#include "control/IPCMsg.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "logging/ViewerChannel.h"
#include "winfront/ClipboardText.h"
#include "winfront/NativeKeys.h"
#include "winfront/PngWriter.h"
#include "winfront/ZoomMath.h"

#include <boost/format.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const std::string& channel = viewerChannel;

constexpr std::uint8_t buttonWheelUp = 8;
constexpr std::uint8_t buttonWheelDown = 16;
constexpr int wheelNotch = 120;

}  // namespace

// Holds the drawing lock for a scope unless the calling thread already holds
// it for the current update.
class WinViewer::DrawingScope {
public:
    explicit DrawingScope(WinViewer& v) : viewer(v), taken(!v.holdsDrawingLock()) {
        if (taken) viewer.takeDrawingLock();
    }
    ~DrawingScope() {
        if (taken) viewer.releaseDrawingLock();
    }
    DrawingScope(const DrawingScope&) = delete;
    DrawingScope& operator=(const DrawingScope&) = delete;

private:
    WinViewer& viewer;
    bool taken;
};

WinViewer::WinViewer(std::shared_ptr<ViewerParameters> params, std::shared_ptr<WindowSystem> windowSystem)
    : Viewer(std::move(params)),
      windows(std::move(windowSystem)),
      menuState([this](int id, menu::ItemState state) { windows->setMenuItemState(id, state.enabled, state.checked); }) {}

WinViewer::~WinViewer() = default;

// ---- Threads ---------------------------------------------------------------

bool WinViewer::handOff(std::function<void()> fn) { return canvasAlive && windows->sendAndWait(std::move(fn)); }

void WinViewer::takeDrawingLock() {
    if (holdsDrawingLock()) return;
    drawingLock.lock();
    drawingLockHolder = std::this_thread::get_id();
}

void WinViewer::releaseDrawingLock() {
    if (!holdsDrawingLock()) return;
    drawingLockHolder = std::thread::id();
    drawingLock.unlock();
}

// ---- Start and end of the GUI ----------------------------------------------

int WinViewer::run() {
    if (auto params = getParameters(); params && params->nativeWindowHandle != 0)
        parentWindow = params->nativeWindowHandle;
    const bool created = createGUI();
    reportGuiReady(created);
    if (!created) {
        sendControl(IPCInternalErrorMsg(0));
        stop();
        windows->close();
        keyboardFilter.reset();
        return -1;
    }
    logInfo(channel, "starting message loop ...");
    int code = windows->runLoop();
    if (code < 0) {
        windows->showMessage("Error encountered in message loop!");
        code = 1;
    }
    canvasAlive = false;
    releaseHeldKeys();
    // Whatever waits for the windows is released now; the rest of the viewer
    // goes down with them. The keyboard thread is joined after the windows
    // closed, so it waits for no GUI.
    windows->close();
    keyboardFilter.reset();
    stop();
    logInfo(channel, "end");
    return code;
}

bool WinViewer::createGUI() {
    guiThreadId = std::this_thread::get_id();
    windows->attach(*this);
    logDebug(channel, logText(boost::format("%1% handle = %2%") % "WinViewer::createGUI" % parentWindow));
    const auto params = getParameters();
    const bool playback = params && params->playback;

    if (parentWindow == 0) {
        const std::string title = params && !params->title.empty() ? params->title : "HelmixViewer";
        if (!windows->createMainWindow(title, playback)) {
            logError(channel, logText(boost::format("%1% unable to create main window") % "WinViewer::createGUI"));
            return false;
        }
        if (!playback) createMenu();
    }
    if (!windows->createCanvas(parentWindow)) {
        logError(channel, logText(boost::format("unable to create canvas (error = %1%)") % parentWindow));
        logError(channel, logText(boost::format("%1% unable to create canvas") % "WinViewer::createGUI"));
        return false;
    }
    canvasAlive = true;
    logDebug(channel, logText(boost::format("%1% (processID = %2%) (view only = %3%)") % "WinViewer::createGUI" %
                           getpid() % (params && params->viewOnly)));
    // Tools that drive the window find it by these identifiers.
    logInfo(channel, logText(boost::format("%1% (main window = %2%) (canvas = %3%)") % "WinViewer::createGUI" %
                          windows->mainWindowId() % windows->canvasId()));
    createKeyboardFilter();
    refreshColourChecks();
    return true;
}

void WinViewer::createMenu() {
    int group = 0;
    for (const auto& item : menu::items) {
        if (item.group != group) windows->addMenuSeparator();
        group = item.group;
        windows->addMenuItem(item.id, item.text, item.checkable);
    }
    menuState.enablePublishing();
}

void WinViewer::waitGUIReady() {
    if (guiStateNow() != GuiState::unknown) return;
    logDebug(channel, "waiting for gui ready ...");
    awaitGuiReady();
}

void WinViewer::closeGUI() {
    // A session that ends in the middle of an update leaves no lock behind.
    if (holdsDrawingLock()) {
        drawRestOfDecoded();
        flushPendingRects();
        releaseDrawingLock();
    }
    windows->post([this] {
        if (canvasAlive)
            windows->destroyCanvas();
        else
            windows->quit(0);
    });
}

void WinViewer::onCanvasDestroyed() {
    releaseHeldKeys();
    canvasAlive = false;
    windows->quit(0);
}

void WinViewer::onMainWindowClose() {
    releaseHeldKeys();
    canvasAlive = false;
    windows->destroyMainWindow();
    windows->quit(0);
    stop();
}

void WinViewer::refresh() {
    windows->post([this] { requestFullUpdate(); });
}

void WinViewer::showCanvas(bool show) {
    windows->post([this, show] {
        if (canvasAlive) windows->showCanvas(show);
    });
}

void WinViewer::requestResize() {
    if (onGuiThread())
        onResize();
    else
        handOff([this] { onResize(); });
}

// ---- Menu ------------------------------------------------------------------

bool WinViewer::dispatchMenuCommand(int id) {
    switch (id) {
    case menu::fullColors: changeColor(100); break;
    case menu::colors65536: changeColor(16); break;
    case menu::colors256: changeColor(8); break;
    case menu::requestRefresh: refresh(); break;
    case menu::taskManager: openTaskManager(); break;
    case menu::changeMonitor: changeMonitor(); break;
    case menu::startRecording: record(true); break;
    case menu::stopRecording: record(false); break;
    case menu::grabControl: yieldControl(false); break;
    case menu::yieldControl: yieldControl(true); break;
    case menu::fitScreen: fitScreen(); break;
    case menu::zoomIn: zoomIn(); break;
    case menu::zoomOut: zoomOut(); break;
    case menu::sendCtrlAltDel: sendCtrlAltDel(); break;
    case menu::sendCtrlDown: sendCtrl(true); break;
    case menu::sendCtrlUp: sendCtrl(false); break;
    case menu::sendAltDown: sendAlt(true); break;
    case menu::sendAltUp: sendAlt(false); break;
    case menu::sendShiftDown: sendShift(true); break;
    case menu::sendShiftUp: sendShift(false); break;
    case menu::sendF8:
        transmitKey(keysym::f8, true);
        transmitKey(keysym::f8, false);
        break;
    case menu::keyboardGrab: toggleKeyboardGrab(); break;
    default: return false;
    }
    return true;
}

void WinViewer::onMenuCommand(int id) { dispatchMenuCommand(id); }

void WinViewer::refreshColourChecks() {
    const int depth = getParameters()->colorDepth;
    menuState.setChecked(menu::fullColors, depth == 100);
    menuState.setChecked(menu::colors65536, depth == 16);
    menuState.setChecked(menu::colors256, depth == 8);
}

// The menu follows who holds control, as onCapabilities does: "Yield
// Control" while the operator has it, "Grab Control" while the customer has.
void WinViewer::setControlItems(bool operatorHasControl) {
    menuState.setEnabled(menu::yieldControl, operatorHasControl);
    menuState.setEnabled(menu::grabControl, !operatorHasControl);
}

void WinViewer::setRecordingItems(bool recordingAllowed) {
    menuState.setEnabled(menu::startRecording, recordingAllowed);
    menuState.setEnabled(menu::stopRecording, !recordingAllowed);
}

void WinViewer::changeColor(int colors) {
    Viewer::changeColor(colors);
    refreshColourChecks();
}

void WinViewer::record(bool start) {
    Viewer::record(start);
    if (start) return;
    setRecordingItems(true);
    for (int id : {menu::fullColors, menu::colors65536, menu::colors256}) menuState.setEnabled(id, true);
}

void WinViewer::yieldControl(bool yield) {
    Viewer::yieldControl(yield);
    setControlItems(!yield);
}

void WinViewer::onCapabilities() {
    Viewer::onCapabilities();
    // On the session thread, which wrote the record.
    if (const auto client = getImpl()->client()) {
        agentUnicodeKeyboard = client->capabilities.unicodeKeyboard != 0;
        agentUnicodeClipboard = client->capabilities.unicodeClipboard != 0;
    }
    menuState.setEnabled(menu::yieldControl, controlState.hasControl != 0);
    setRecordingItems(controlState.startRecordingAllowed != 0);
}

void WinViewer::onConnected() {
    // A new connection: nothing announced yet.
    agentUnicodeKeyboard = false;
    agentUnicodeClipboard = false;
    Viewer::onConnected();
    menuState.setEnabled(menu::taskManager, controlState.taskManagerAllowed != 0);
    setRecordingItems(controlState.startRecordingAllowed != 0);
}

void WinViewer::onMonitorCountChanged() {
    Viewer::onMonitorCountChanged();
    menuState.setEnabled(menu::changeMonitor, controlState.multiMonitor != 0);
}

void WinViewer::onControlChanged(bool customerYielded) {
    Viewer::onControlChanged(customerYielded);
    setControlItems(controlState.hasControl != 0);
}

void WinViewer::onStartRecording() {
    Viewer::onStartRecording();
    menuState.setEnabled(menu::startRecording, false);
    menuState.setEnabled(menu::stopRecording, true);
    for (int id : {menu::fullColors, menu::colors65536, menu::colors256}) menuState.setEnabled(id, false);
}

void WinViewer::onForegroundWindowInvalid(bool invalid) {
    Viewer::onForegroundWindowInvalid(invalid);
    logDebug(channel, logText(boost::format("onForegroundWindowInvalid %1%") % (invalid ? "true" : "false")));
}

void WinViewer::onUACRequest(bool request) {
    Viewer::onUACRequest(request);
    logDebug(channel, logText(boost::format("onUACRequest %1%") % (request ? "true" : "false")));
}

// ---- Scale commands --------------------------------------------------------

void WinViewer::fitScreen() {
    // From the control channel the command runs on the GUI thread, which
    // places the canvas; without a GUI only the state changes.
    if (!onGuiThread() && handOff([this] { fitScreen(); })) return;
    Viewer::fitScreen();
    menuState.setChecked(menu::fitScreen, isFitMode());
    if (onGuiThread()) onResize();
}

void WinViewer::zoomIn() {
    if (!onGuiThread() && handOff([this] { zoomIn(); })) return;
    if (isFitMode()) fitScreen();
    if (onGuiThread()) ensureZoomMax();
    const int zoomMax = settings->zoomMax;
    if (zoomMax <= 0) return;  // no bound yet: the zoom stays as it is
    settings->zoom = zoommath::zoomedIn(settings->zoom, settings->zoomStep, zoomMax);
    if (onGuiThread()) zoom();
}

void WinViewer::zoomOut() {
    if (!onGuiThread() && handOff([this] { zoomOut(); })) return;
    if (isFitMode()) fitScreen();
    settings->zoom = zoommath::zoomedOut(settings->zoom, settings->zoomStep);
    if (onGuiThread()) zoom();
}

// zoomMax starts at 0 and calculateZoomMax only moves a bound that exists, so
// the first zoomIn establishes one: the zoom that fills the host area when
// the remote screen fits into it with room to spare, a fixed cap otherwise.
void WinViewer::ensureZoomMax() {
    if (settings->zoomMax != 0) return;
    const int fbWidth = settings->frameBufferWidth, fbHeight = settings->frameBufferHeight;
    int bound = fallbackZoomMax;
    if (fbWidth > 0 && fbHeight > 0) {
        const CanvasRect client = windows->hostClientRect();
        bound = zoommath::zoomMaxFor(zoommath::fitRatio({fbWidth, fbHeight}, {client.width, client.height}).ratio);
    }
    settings->zoomMax = bound;
    logDebug(channel, logText(boost::format("%1% zoomMax = %2%") % "WinViewer::ensureZoomMax" % bound));
}

// ---- Scaling ---------------------------------------------------------------

zoommath::Size WinViewer::remoteSize() const { return {settings->frameBufferWidth, settings->frameBufferHeight}; }

zoommath::Size WinViewer::clientSize() const { return {settings->clientWidth, settings->clientHeight}; }

int WinViewer::calculateScaling() {
    const int fbWidth = settings->frameBufferWidth, fbHeight = settings->frameBufferHeight;
    if (fbWidth == 0 || fbHeight == 0) {
        logWarning(channel, logText(boost::format("%1% bad remote screen dimensions (width = %2%) (height = %3%)") %
                                 "WinViewer::calculateScaling" % fbWidth % fbHeight));
        return -1;
    }
    const CanvasRect window = windows->hostWindowRect();
    const CanvasRect client = windows->hostClientRect();
    logDebug(channel, logText(boost::format("checking scale (window = %1%,%2% %3% x %4%) (client = %5% x %6%)") %
                           window.left % window.top % window.width % window.height % client.width % client.height));
    const zoommath::FitRatio fit = zoommath::fitRatio({fbWidth, fbHeight}, {client.width, client.height});
    const int effective = zoommath::fittingZoom(fit.ratio, isFitMode());
    logDebug(channel,
             logText(boost::format(
                      "checking scale (current = %1%) (proposed = %2%) (%3%,%4%) (effective = %5%) (maxZoom = %6%)") %
                  static_cast<int>(settings->zoom) % fit.ratio % fit.horizontal % fit.vertical % effective %
                  static_cast<int>(settings->zoomMax)));
    // A host without area (not yet shown, minimised) gives no scale at all;
    // the zoom stays usable as a divisor.
    if (effective <= 0) return -1;
    settings->zoom = effective;
    return effective;
}

void WinViewer::calculateZoomMax() {
    if (settings->zoomMax == 0) return;
    const int fbWidth = settings->frameBufferWidth, fbHeight = settings->frameBufferHeight;
    if (fbWidth == 0 || fbHeight == 0) {
        logWarning(channel, logText(boost::format("%1% bad remote screen dimensions (width = %2%) (height = %3%)") %
                                 "WinViewer::calculateZoomMax" % fbWidth % fbHeight));
        return;
    }
    const CanvasRect client = windows->hostClientRect();
    logDebug(channel, logText(boost::format("%1% ClientRect =  %2% %3%") % "WinViewer::calculateZoomMax" %
                           client.width % client.height));
    const zoommath::FitRatio fit = zoommath::fitRatio({fbWidth, fbHeight}, {client.width, client.height});
    // Down as well as up: a window that shrank below the remote screen, or
    // a remote screen that grew, leaves the fixed cap.
    settings->zoomMax = zoommath::zoomMaxFor(fit.ratio);
    logDebug(channel, logText(boost::format("%1% ratio = %2% (%3%,%4%) (zoomMax = %5%)") % "WinViewer::calculateZoomMax" %
                           fit.ratio % fit.horizontal % fit.vertical % static_cast<int>(settings->zoomMax)));
}

void WinViewer::updateRemoteFits() {
    const bool fits = zoommath::remoteFits(remoteSize(), clientSize());
    if ((controlState.remoteFits != 0) == fits) return;
    controlState.remoteFits = fits ? 1 : 0;
    sendUpdateControls(0);
}

void WinViewer::onFrameBufferResize(int width, int height) {
    settings->frameBufferWidth = width;
    settings->frameBufferHeight = height;
    waitGUIReady();
    if (!onGuiThread()) {
        // The GUI thread may need the drawing lock to finish this: never
        // wait for it while holding the lock.
        if (holdsDrawingLock()) {
            logWarning(channel, "WinViewer::onFrameBufferResize inside an update");
            drawRestOfDecoded();
            flushPendingRects();
            releaseDrawingLock();
        }
        handOff([this, width, height] { onFrameBufferResize(width, height); });
        return;
    }
    if (guiStateNow() != GuiState::ready) return;
    logDebug(channel, "gui ready!");
    if (!makePicture(width, height)) return;
    // The pixels decoded after a size change inside the update that
    // announced it; the session thread waits for this, so the area it
    // noted is safe to take here.
    {
        DrawingScope scope(*this);
        convertDecoded();
        if (auditPending) auditPictureNow();
    }

    calculateScaling();
    calculateZoomMax();  // the bound follows the remote screen's size
    const CanvasRect host = windows->hostClientRect();
    settings->originWidth = width;
    settings->originHeight = height;
    const CanvasRect canvas = zoommath::canvasRect(host, {width, height}, settings->zoom, settings->zoomBase);
    const int scaledWidth = canvas.width, scaledHeight = canvas.height;
    settings->scaledWidth = scaledWidth;
    settings->scaledHeight = scaledHeight;
    logDebug(channel, logText(boost::format("resize (origin = %1% x %2%) (scaled = %3% x %4%)") % width % height %
                           scaledWidth % scaledHeight));
    windows->setCanvasGeometry({host.left, host.top, scaledWidth, scaledHeight}, true);
    settings->clientWidth = host.width;
    settings->clientHeight = host.height;
    if (parentWindow == 0) {
        logDebug(channel, logText(boost::format("%1% VIEWER DIM = %2% x %3%") % "WinViewer::onFrameBufferResize" %
                               host.width % host.height));
        windows->fitMainWindow(host.width, host.height, !getParameters()->hidden);
    }
    if (host.width != scaledWidth || host.height != scaledHeight) windows->setCanvasPosition(canvas.left, canvas.top);
    const CanvasRect whole{0, 0, std::max(width, scaledWidth), std::max(height, scaledHeight)};
    windows->invalidate({&whole, 1});
    updateRemoteFits();
}

bool WinViewer::makePicture(int width, int height) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(width, 0)) *
                                static_cast<std::uint64_t>(std::max(height, 0)) * sizeof(std::uint32_t);
    const std::uint64_t budget = screenBudgetBytes();
    std::string refusal;
    if (budget > 0 && bytes > budget) {
        refusal = logText(boost::format("remote screen %1% x %2% refused: its picture needs %3% MiB, more than the %4% "
                                     "MiB allowed for it") %
                       width % height % ((bytes + (1u << 20) - 1) >> 20) % (budget >> 20));
    } else {
        try {
            std::lock_guard lock(drawingLock);
            allocatePicture(width, height);
            return true;
        } catch (const std::bad_alloc&) {
            refusal = logText(boost::format("remote screen %1% x %2% refused: its picture of %3% MiB could not be "
                                         "allocated") %
                           width % height % ((bytes + (1u << 20) - 1) >> 20));
        }
    }
    {
        // Nothing of the old screen stays: the session ends.
        std::lock_guard lock(drawingLock);
        screen.reset(0, 0, emptyScreenColour);
    }
    abortSession(refusal);
    return false;
}

void WinViewer::allocatePicture(int width, int height) { screen.resize(width, height, emptyScreenColour); }

void WinViewer::onHostResized() { onResize(); }

void WinViewer::onResize() {
    const CanvasRect host = windows->hostClientRect();
    const zoommath::HostChange change =
        zoommath::hostChange(clientSize(), {host.width, host.height}, {settings->originWidth, settings->originHeight},
                             isFitMode(), settings->zoom, settings->zoomBase);
    settings->clientWidth = host.width;
    settings->clientHeight = host.height;
    if (change.moveOnly) {
        moveCanvas(host.left, host.top);
        return;
    }
    logDebug(channel, logText(boost::format("%1%: da scalare = %2% (origin = %3% x %4%) (deltaWidth = %5%) "
                                         "(deltaHeight = %6%)") %
                           "WinViewer::onResize" % change.rescale % static_cast<int>(settings->originWidth) %
                           static_cast<int>(settings->originHeight) % change.comparedWidth % change.comparedHeight));

    const int scaledWidth = settings->scaledWidth, scaledHeight = settings->scaledHeight;
    if (host.width != scaledWidth || host.height != scaledHeight) {
        const CanvasRect moved = zoommath::centred(host, {scaledWidth, scaledHeight});
        windows->setCanvasPosition(moved.left, moved.top);
    }
    calculateZoomMax();
    if (change.rescale) {
        calculateScaling();
        const CanvasRect canvas = zoommath::canvasRect(host, remoteSize(), settings->zoom, settings->zoomBase);
        settings->scaledWidth = canvas.width;
        settings->scaledHeight = canvas.height;
        logDebug(channel, logText(boost::format("%1% canvasWidth = %2% x %3%") % "WinViewer::onResize" % canvas.width %
                               canvas.height));
        windows->setCanvasGeometry(canvas, true);
        const CanvasRect whole{0, 0, canvas.width, canvas.height};
        windows->invalidate({&whole, 1});
        windows->paintNow();
    }
    updateRemoteFits();
}

void WinViewer::moveCanvas(int left, int top) {
    const CanvasRect canvas = zoommath::centred({left, top, settings->clientWidth, settings->clientHeight},
                                                {settings->scaledWidth, settings->scaledHeight});
    windows->setCanvasPosition(canvas.left, canvas.top);
}

void WinViewer::zoom() {
    const CanvasRect canvas =
        zoommath::canvasRect(windows->hostClientRect(), remoteSize(), settings->zoom, settings->zoomBase);
    settings->scaledWidth = canvas.width;
    settings->scaledHeight = canvas.height;
    logDebug(channel, logText(boost::format("%1%:SetWindowPos %2%,%3% %4%x%5%") % "WinViewer::zoom" % canvas.left %
                           canvas.top % canvas.width % canvas.height));
    windows->setCanvasGeometry(canvas, true);
    const CanvasRect whole{0, 0, canvas.width, canvas.height};
    windows->invalidate({&whole, 1});
    windows->paintNow();
}

// ---- Drawing ---------------------------------------------------------------

void WinViewer::invalidateCanvasRect(int x, int y, int w, int h) {
    const CanvasRect rect = zoommath::canvasArea({x, y, w, h}, settings->zoom, settings->zoomBase);
    if (deferInvalidation) {
        pendingRects.push_back(rect);
        return;
    }
    windows->invalidate({&rect, 1});
}

void WinViewer::flushPendingRects() {
    if (deferInvalidation && !pendingRects.empty()) windows->invalidate(pendingRects);
    pendingRects.clear();
    deferInvalidation = false;
}

void WinViewer::onDrawBegin(bool defer) {
    takeDrawingLock();
    pendingRects.clear();
    deferInvalidation = defer;
}

void WinViewer::onDrawLock(bool take) {
    if (take)
        takeDrawingLock();
    else
        releaseDrawingLock();
}

void WinViewer::onDrawEnd() {
    if (!holdsDrawingLock()) return;
    drawRestOfDecoded();
    auditPictureNow();
    flushPendingRects();
    releaseDrawingLock();
}

// A size change inside an update reaches the window only at the update's
// end, after this update's pixels: the picture is checked once it has the
// new size.
void WinViewer::auditPictureNow() {
    if (!pictureAudit) return;
    const auto client = getImpl()->client();
    if (!client) return;
    if (!screen.fits(*client)) {
        auditPending = true;
        return;
    }
    auditPending = false;
    const BackBuffer& shown = screen.picture();
    pictureAudit->check(shown.data(), shown.width(), shown.height(), 0xFFFFFFFFu, *client);
}

CanvasRect WinViewer::convertDecoded() {
    const auto client = getImpl()->client();
    if (!client) return {};
    DrawingScope scope(*this);
    const FrameMirror::Area area = screen.convertWritten(*client);
    return {area.left, area.top, area.width, area.height};
}

void WinViewer::drawRestOfDecoded() {
    const CanvasRect rest = convertDecoded();
    if (!rest.empty()) invalidateCanvasRect(rest.left, rest.top, rest.width, rest.height);
}

bool WinViewer::onRegionUpdated(int x, int y, int w, int h) {
    const CanvasRect decoded = convertDecoded();
    // Pixels written outside the rectangle's header (an UltraZip header
    // counts sub-rectangles rather than placing them) are repainted too.
    if (!decoded.empty() &&
        (decoded.left < x || decoded.top < y || decoded.right() > x + w || decoded.bottom() > y + h))
        invalidateCanvasRect(decoded.left, decoded.top, decoded.width, decoded.height);
    if (x >= x + w || y >= y + h) return false;
    invalidateCanvasRect(x, y, w, h);
    return true;
}

bool WinViewer::onSolidRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    screen.noteWritten(x, y, w, h);
    return true;
}

void WinViewer::onSolidRegions(const SolidRegion* regions, int count) { screen.noteWritten(regions, count); }

bool WinViewer::onPixelRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    screen.noteWritten(x, y, w, h);
    return true;
}

bool WinViewer::onRegionUpdatedDirect(int x, int y, int w, int h) {
    if (x >= x + w || y >= y + h) return false;
    DrawingScope scope(*this);
    screen.noteWritten(x, y, w, h);
    convertDecoded();
    invalidateCanvasRect(x, y, w, h);
    return true;
}

bool WinViewer::onCopyRegion(int, int, int w, int h, int dstX, int dstY) {
    // The framebuffer holds the copied pixels already.
    screen.noteWritten(dstX, dstY, w, h);
    return true;
}

void WinViewer::drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    DrawingScope scope(*this);
    screen.picture().fill(x, y, width, height, BackBuffer::opaque(r, g, b));
}

void WinViewer::setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    drawSolidRect(x, y, 1, 1, r, g, b);
}

void WinViewer::copyBackBuffer(void* buffer) {
    std::lock_guard lock(drawingLock);
    const BackBuffer& backBuffer = screen.picture();
    std::memcpy(buffer, backBuffer.data(), static_cast<std::size_t>(backBuffer.width()) * backBuffer.height() * 4);
}

std::vector<std::uint32_t> WinViewer::snapshot(int& width, int& height) const {
    std::lock_guard lock(drawingLock);
    const BackBuffer& backBuffer = screen.picture();
    width = backBuffer.width();
    height = backBuffer.height();
    return {backBuffer.data(), backBuffer.data() + static_cast<std::size_t>(width) * height};
}

bool WinViewer::writeScreenshot(const std::filesystem::path& file) const {
    // Written from the picture itself: a copy of a large screen would cost
    // as much memory again.
    std::lock_guard lock(drawingLock);
    const BackBuffer& backBuffer = screen.picture();
    return writePng(file, backBuffer.data(), backBuffer.width(), backBuffer.height());
}

void WinViewer::onPaint(std::span<const CanvasRect> areas, CanvasPainter& painter) {
    if (getParameters()->hidden) return;
    std::lock_guard lock(drawingLock);
    const BackBuffer& backBuffer = screen.picture();
    const int z = settings->zoom, base = settings->zoomBase;
    for (const CanvasRect& area : areas) {
        if (area.empty()) {
            logDebug(channel, logText(boost::format("%1% SCARTO %2%,%3% %4% x %5% ") % "WinViewer::onPaint" % area.left %
                                   area.top % area.width % area.height));
            continue;
        }
        if (z == base)
            painter.drawOneToOne(backBuffer, area);
        else
            painter.drawScaled(backBuffer, area, z, base);
    }
}

void WinViewer::setCursorShape(int hotX, int hotY, int width, int height, const std::uint32_t* pixels,
                               int byteLength) {
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (width <= 0 || height <= 0 || !pixels || static_cast<std::size_t>(byteLength) < count * 4) return;
    windows->setCanvasCursor(hotX, hotY, width, height, std::vector<std::uint32_t>(pixels, pixels + count));
}

// ---- Pointer ---------------------------------------------------------------

void WinViewer::onPointer(int x, int y, std::uint8_t buttons) { forwardPointer(x, y, buttons, 0); }

void WinViewer::onWheel(int x, int y, std::uint8_t buttons, int delta) {
    buttons |= delta >= 0 ? buttonWheelUp : buttonWheelDown;
    const int notches = std::max(std::abs(delta) / wheelNotch, 1);
    forwardPointer(x, y, buttons, notches);
}

void WinViewer::forwardPointer(int x, int y, std::uint8_t buttons, int wheelNotches) {
    const int z = settings->zoom, base = settings->zoomBase;
    x = zoommath::toRemote(x, z, base);
    y = zoommath::toRemote(y, z, base);
    if (getParameters()->viewOnly || x < 0 || y < 0 || !connected) return;
    if (wheelNotches == 0) {
        sendPointer(x, y, buttons);
        return;
    }
    const auto released = static_cast<std::uint8_t>(buttons & ~(buttonWheelUp | buttonWheelDown));
    for (int i = 0; i < wheelNotches; ++i) {
        sendPointer(x, y, buttons);
        sendPointer(x, y, released);
    }
}

void WinViewer::sendPointer(int x, int y, std::uint8_t buttons) { queuePointer(x, y, buttons); }

// ---- Clipboard -------------------------------------------------------------

void WinViewer::onServerCutText(const char* bytes, int length) {
    if (!bytes || length < 0) return;
    clipboard::FromServer text = clipboard::fromServer({bytes, static_cast<std::size_t>(length)},
                                                       agentHasUnicodeClipboard());
    if (text.wasInvalidUtf8)
        logWarning(channel, text.utf8.empty() ? "WinViewer::onServerCutText: invalid UTF-8"
                                              : "WinViewer::onServerCutText: invalid UTF-8, taken as Latin-1");
    if (onGuiThread())
        windows->setClipboardText(std::move(text.utf8));
    else
        handOff([this, &text] { windows->setClipboardText(std::move(text.utf8)); });
}

void WinViewer::onLocalClipboardChanged(bool ownedByViewer) {
    // The viewer's own write of remote text does not go back.
    if (ownedByViewer) return;
    const auto local = windows->clipboardText();
    if (!local) {
        logDebug(channel, "clipboard format not available");
        return;
    }
    const auto remote = clipboard::toServer(*local, agentHasUnicodeClipboard());
    if (!remote) {
        logWarning(channel, logText(boost::format("%1% clipboard text too long (units = %2%), not sent") %
                                 "WinViewer::onLocalClipboardChanged" % local->size()));
        return;
    }
    sendClipboardText(*remote);
}

// ---- Keyboard --------------------------------------------------------------

void WinViewer::transmitKey(std::uint32_t keysym, bool down) {
    if (!connected) return;
    // Without Unicode keyboard support the agent cannot type the euro sign.
    if (keysym == keysym::euroSign && !agentUnicodeKeyboard) keysym = 'e';
    queueKey(keysym, down);
}

void WinViewer::createKeyboardFilter() {
    const auto params = getParameters();
    const bool viewOnly = params && params->viewOnly;
    std::weak_ptr<KeyboardInputFilterListener> listener;
    if (auto self = weak_from_this().lock())
        listener = std::shared_ptr<KeyboardInputFilterListener>(self, static_cast<KeyboardInputFilterListener*>(this));
    keyboardFilter = std::make_shared<KeyboardInputFilter>(static_cast<KeyboardGrabber&>(*this), listener,
                                                           !params || params->filterTab, !viewOnly);
    menuState.setChecked(menu::keyboardGrab, !viewOnly);
    menuState.setEnabled(menu::keyboardGrab, !viewOnly);
    updateForeground();
}

void WinViewer::requestGrab(bool grab, std::function<void(bool ok)> done) {
    // From the keyboard thread: the grab is the GUI thread's to take. When
    // the GUI has gone the answer never comes and the thread does not wait
    // for it beyond its own end.
    windows->post([this, grab, done = std::move(done)] { done(windows->setKeyboardGrab(grab)); });
}

void WinViewer::toggleKeyboardGrab() {
    if (!keyboardFilter) return;
    const auto params = getParameters();
    if (params && params->viewOnly) return;
    const bool on = !keyboardFilter->operatorEnabled();
    keyboardFilter->setOperatorEnabled(on);
    menuState.setChecked(menu::keyboardGrab, on);
    logInfo(channel, logText(boost::format("%1% keep keyboard = %2%") % "WinViewer::toggleKeyboardGrab" % on));
}

void WinViewer::updateForeground() {
    if (keyboardFilter) keyboardFilter->setForeground(keyboardFocus && !menuVisible);
}

void WinViewer::onKeyboardFocus(bool focused) {
    keyboardFocus = focused;
    // Keys released while the window cannot see them must not stay down
    // on the agent.
    if (!focused) releaseHeldKeys();
    updateForeground();
}

void WinViewer::onMenuVisible(bool visible) {
    menuVisible = visible;
    if (visible) releaseHeldKeys();
    updateForeground();
}

void WinViewer::onKey(const KeyInput& key) {
    const auto params = getParameters();
    if (params && params->viewOnly) return;
    if (!key.down) {
        // Auto-repeat comes as releases and presses; only the last release counts.
        if (!key.autoRepeat) releaseKey(key.keyCode);
        return;
    }
    if (key.autoRepeat) {
        if (const auto held = heldKeys.keysymsOf(key.keyCode); !held.empty()) {
            for (std::uint32_t keysym : held) transmitKey(keysym, true);
            return;
        }
    }
    if (key.virtualKey == vk::f8 && key.shift && !key.ctrl && !key.alt) {
        toggleKeyboardGrab();
        return;
    }
    if (keyboardFilter) {
        filteredKeysyms.clear();
        if (keyboardFilter->filter({key.virtualKey, true, key.alt, false})) {
            heldKeys.pressed(key.keyCode, std::move(filteredKeysyms));
            filteredKeysyms.clear();
            return;
        }
    }
    // The Windows keys belong to the filter: without it they act locally.
    if (key.virtualKey == vk::leftWindows || key.virtualKey == vk::rightWindows) return;
    pressKey(key.keyCode, keysymsForKey(key));
}

std::vector<std::uint32_t> WinViewer::keysymsForKey(const KeyInput& key) {
    if (key.virtualKey != 0) {
        if (const auto keysym = WinKeyMap::virtualKeyToKeysym(key.virtualKey)) return {*keysym};
    }
    logDebug(channel, logText(boost::format("ctrl = %1%, alt = %2%, shift = %3%, caps toggled = %4%") % key.ctrl %
                           key.alt % key.shift % key.capsLock));
    if (const auto dead = nativekeys::deadCharacterForKeysym(key.nativeKeysym)) {
        // A dead key sends its spacing character at once; composing is left
        // to the remote side, whose layout knows the same dead key.
        logDebug(channel, "dead character");
        return {WinKeyMap::unicodeToKeysym(*dead)};
    }
    if (key.text.empty()) {
        logDebug(channel, "no character");
        return {};
    }
    return keysymsForCharacters(key.text, key.ctrl, key.shift);
}

void WinViewer::pressKey(std::uint32_t keyCode, std::vector<std::uint32_t> keysyms) {
    if (keysyms.empty() || !connected) return;
    // A key pressed again before its release (lost release) lets go first.
    releaseKey(keyCode);
    for (std::uint32_t keysym : keysyms) transmitKey(keysym, true);
    heldKeys.pressed(keyCode, std::move(keysyms));
}

// Nothing for a key whose press sent nothing.
void WinViewer::releaseKey(std::uint32_t keyCode) {
    for (std::uint32_t keysym : heldKeys.release(keyCode)) transmitKey(keysym, false);
}

void WinViewer::releaseHeldKeys() {
    for (std::uint32_t keysym : heldKeys.releaseAll()) transmitKey(keysym, false);
}

// Characters beyond 16 bits (an emoji from an input method) arrive as
// surrogate pairs: a pair is one character and goes as one keysym, as the
// key path sends it; a half of a pair alone is no character and is dropped.
void WinViewer::onCharacters(std::u16string_view characters) {
    auto high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char16_t unit = characters[i];
        if (high(unit) && i + 1 < characters.size() && low(characters[i + 1])) {
            const std::u16string_view pair = characters.substr(i, 2);
            for (std::uint32_t keysym : keysymsForCharacters(pair, false, false)) typeKeysym(keysym);
            ++i;
        } else if (high(unit) || low(unit)) {
            logDebug(channel, "WinViewer::onCharacters: a lone surrogate is dropped");
        } else {
            processCharEvent(unit);
        }
    }
}

void WinViewer::processCharEvent(char16_t unit) {
    char line[96];
    std::snprintf(line, sizeof line, "%s (charCode = %#4.4x)", "WinViewer::processCharEvent", unsigned(unit));
    logDebug(channel, line);
    typeKeysym(WinKeyMap::unicodeToKeysym(unit));
}

void WinViewer::typeKeysym(std::uint32_t keysym) {
    const auto params = getParameters();
    if ((params && params->viewOnly) || !connected) return;
    transmitKey(keysym, true);
    if (connected) transmitKey(keysym, false);
}

void WinViewer::sendFilteredKey(std::uint32_t keysym, bool down) {
    if (!connected) return;
    transmitKey(keysym, down);
    if (down) filteredKeysyms.push_back(keysym);
}

void WinViewer::onMenuKey(bool down) { sendFilteredKey(keysym::menu, down); }
void WinViewer::onControlLeft(bool down) { sendFilteredKey(keysym::controlL, down); }
void WinViewer::onControlRight(bool down) { sendFilteredKey(keysym::controlR, down); }
void WinViewer::onTab(bool down) { sendFilteredKey(keysym::tab, down); }
void WinViewer::onWindowsLeft(bool down) { sendFilteredKey(keysym::superL, down); }
void WinViewer::onWindowsRight(bool down) { sendFilteredKey(keysym::superR, down); }

// Nothing raises this on this desktop (the filter takes no Print key), and
// a local screenshot is the desktop's own business.
void WinViewer::onPrintScreen(bool) {}
