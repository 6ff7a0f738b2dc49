#include "winfront/qt/QtWindowSystem.h"

#include "logging/Logger.h"
#include "logging/ViewerChannel.h"
#include "winfront/qt/QtCanvas.h"
#include "winfront/qt/QtKeyInput.h"
#include "winfront/qt/QtWindowSystemGui.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

namespace {

const std::string& channel = viewerChannel;

// The size of a foreign X11 window now: Qt reads it once, when it wraps the
// window, and the controlling application may have changed it since (it
// then asks for a resize). Nothing on other platforms.
std::optional<QRect> foreignGeometry(const QWindow* host) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const auto cookie = xcb_get_geometry(connection, static_cast<xcb_drawable_t>(host->winId()));
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    const QRect geometry(reply->x, reply->y, reply->width, reply->height);
    std::free(reply);
    return geometry;
}

// The programs' icons, drawn rather than loaded: a screen, and for the
// player a screen with a play mark.
QIcon programIcon(bool playback) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 44, 52));
    p.drawRoundedRect(QRectF(4, 8, 56, 40), 5, 5);
    p.drawRect(QRectF(26, 48, 12, 6));
    p.drawRoundedRect(QRectF(16, 54, 32, 5), 2, 2);
    p.setBrush(playback ? QColor(214, 96, 32) : QColor(38, 120, 210));
    p.drawRect(QRectF(9, 13, 46, 30));
    if (playback) {
        p.setBrush(Qt::white);
        const QPointF triangle[] = {{26, 19}, {26, 37}, {41, 28}};
        p.drawPolygon(triangle, 3);
    }
    p.end();
    return QIcon(pixmap);
}

}  // namespace

// Ends the session when another program destroys the viewer's window or
// canvas on the X display: a window manager's close asks first and arrives
// as a close event, this arrives only as the window's end. The reaction runs
// from the event loop, outside the platform's event handling.
class OutsideDestructionWatch final : public QAbstractNativeEventFilter {
public:
    explicit OutsideDestructionWatch(QtWindowSystem::Gui& g) : gui(&g) {}
    void forget() { gui = nullptr; }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;

private:
    std::atomic<QtWindowSystem::Gui*> gui;
};

bool OutsideDestructionWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    QtWindowSystem::Gui* target = gui.load();
    if (!target || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
    // internalWinId() makes no window where there was none. The windows the
    // viewer deletes itself are no longer known here when their end arrives.
    QWidget* mainWindow = target->mainWindowGone ? nullptr : target->mainWindow;
    if (mainWindow && window == mainWindow->internalWinId()) {
        logWarning(channel, "the main window was destroyed by another program: the session ends as on a close");
        QTimer::singleShot(0, mainWindow, [target] {
            if (target->events && !target->mainWindowGone) target->events->onMainWindowClose();
        });
    } else if (target->canvas && window == target->canvas->internalWinId()) {
        logWarning(channel, "the canvas was destroyed by another program: the session ends");
        QTimer::singleShot(0, target->canvas, [target] {
            if (target->events) target->events->onCanvasDestroyed();
        });
    }
    return false;
}

namespace {

class MainWindow final : public QWidget {
public:
    explicit MainWindow(QtWindowSystem::Gui& g) : gui(g) {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(192, 192, 192));
        setPalette(palette);
    }

protected:
    void closeEvent(QCloseEvent* e) override {
        // The viewer decides: it ends the loop and stops the session.
        e->ignore();
        if (gui.events) gui.events->onMainWindowClose();
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (QtPlaybackBar* bar = gui.playbackBar) bar->setGeometry(0, height() - bar->height(), width(), bar->height());
        if (gui.events && isVisible()) gui.events->onHostResized();
    }
    bool event(QEvent* e) override {
        if (handleKeyEvent(gui, e)) return true;
        return QWidget::event(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override { gui.openMenu(e->globalPos()); }

private:
    QtWindowSystem::Gui& gui;
};

}  // namespace

// ---- QtWindowSystem ------------------------------------------------------------

QtWindowSystem::QtWindowSystem()
    : queue([this] {
          // Called under the queue's lock, so close() cannot delete the
          // receiver between this read and the call. Before attach() there
          // is none: attach() then runs what was queued.
          if (QObject* receiver = waker.load())
              QMetaObject::invokeMethod(receiver, [this] { queue.runPending(); }, Qt::QueuedConnection);
      }),
      gui(std::make_unique<Gui>()) {}

QtWindowSystem::~QtWindowSystem() {
    if (closed) return;
    if (isGuiThread() || !qApp) {
        close();
        return;
    }
    // Not the GUI thread: the widgets go to the GUI thread to be deleted
    // there (deleteLater runs on the thread that owns them).
    queue.close();
    if (OutsideDestructionWatch* watch = std::exchange(gui->destructionWatch, nullptr)) {
        // Removed on the GUI thread, where it runs; it forgets the windows now.
        watch->forget();
        QMetaObject::invokeMethod(
            qApp,
            [watch] {
                qApp->removeNativeEventFilter(watch);
                delete watch;
            },
            Qt::QueuedConnection);
    }
    if (gui->mainWindow) gui->mainWindow->deleteLater();
    if (gui->canvas && !gui->mainWindow) gui->canvas->deleteLater();
    if (QObject* receiver = waker.exchange(nullptr)) receiver->deleteLater();
}

void QtWindowSystem::attach(WindowEvents& events) {
    queue.bindToCurrentThread();
    gui->events = &events;
    if (!gui->destructionWatch && qApp) {
        gui->destructionWatch = new OutsideDestructionWatch(*gui);
        qApp->installNativeEventFilter(gui->destructionWatch);
    }
    if (!waker.load()) {
        auto* receiver = new QObject;
        waker = receiver;
        // Calls queued before there was a receiver run now.
        QMetaObject::invokeMethod(receiver, [this] { queue.runPending(); }, Qt::QueuedConnection);
    }
}

int QtWindowSystem::runLoop() {
    if (gui->quitRequested) return gui->quitCode;
    QEventLoop loop;
    gui->loop = &loop;
    const int code = loop.exec();
    gui->loop = nullptr;
    return code;
}

void QtWindowSystem::quit(int code) {
    if (gui->quitRequested) return;
    gui->quitRequested = true;
    gui->quitCode = code;
    if (gui->loop) gui->loop->exit(code);
}

void QtWindowSystem::close() {
    if (closed.exchange(true)) return;
    // First no call runs any more and every waiting caller is released;
    // then the receiver of the wake-ups can go.
    queue.close();
    delete waker.exchange(nullptr);
    gui->events = nullptr;
    if (OutsideDestructionWatch* watch = std::exchange(gui->destructionWatch, nullptr)) {
        if (qApp) qApp->removeNativeEventFilter(watch);
        delete watch;
    }
    gui->releaseKeyboardGrab();
    if (gui->menu) gui->menu->hide();
    delete gui->menu;
    gui->menu = nullptr;
    gui->actions.clear();
    gui->playbackBar = nullptr;  // deleted with the main window
    if (gui->canvas && gui->mainWindow && gui->canvas->parent() == gui->mainWindow) gui->canvas = nullptr;
    delete gui->canvas;
    gui->canvas = nullptr;
    delete gui->mainWindow;
    gui->mainWindow = nullptr;
    delete gui->foreignHost;
    gui->foreignHost = nullptr;
    gui->shrunkArea = QImage();
}

void QtWindowSystem::showMessage(const std::string& text) {
    std::cerr << text << std::endl;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;  // nobody could answer it
    QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

// ---- Windows -------------------------------------------------------------------

bool QtWindowSystem::createMainWindow(const std::string& title, bool playback) {
    auto* window = new MainWindow(*gui);
    window->setWindowTitle(QString::fromStdString(title));
    window->setWindowIcon(programIcon(playback));
    // Three quarters of the screen, centred: a remote screen smaller than
    // that shows at full size.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        const QSize size(available.width() * 3 / 4, available.height() * 3 / 4);
        window->resize(size);
        window->move(available.x() + (available.width() - size.width()) / 2,
                     available.y() + (available.height() - size.height()) / 2);
    }
    gui->mainWindow = window;
    gui->mainWindowGone = false;
    if (playback && gui->playbackControl) {
        gui->playbackBar = new QtPlaybackBar(*gui->playbackControl, window);
        ensureMenu();
        gui->playbackBar->addMenuItems(*gui->menu);
    }
    return true;
}

void QtWindowSystem::setPlaybackControl(PlaybackControl* control) { gui->playbackControl = control; }

bool QtWindowSystem::createCanvas(std::int64_t parentWindow) {
    if (!createCanvasWidget(parentWindow)) return false;
    // The canvas follows the desktop's clipboard while it exists.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        QObject::connect(clipboard, &QClipboard::changed, gui->canvas, [this](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard || !gui->events) return;
            gui->events->onLocalClipboardChanged(QGuiApplication::clipboard()->ownsClipboard());
        });
    return true;
}

bool QtWindowSystem::createCanvasWidget(std::int64_t parentWindow) {
    if (parentWindow == 0) {
        if (!gui->mainWindow) return false;
        gui->canvas = newCanvas(*gui, gui->mainWindow);
        gui->canvas->show();
        gui->canvas->setFocus();
        if (gui->playbackBar) gui->playbackBar->raise();
        return true;
    }
    // Inside the controlling application's window.
    QWindow* host = QWindow::fromWinId(static_cast<WId>(parentWindow));
    if (!host) {
        logError(channel, "QtWindowSystem::createCanvas: the platform cannot reach the host window");
        return false;
    }
    gui->foreignHost = host;
    QWidget* canvas = newCanvas(*gui, nullptr);
    canvas->winId();  // the native window, so that it can be parented
    canvas->windowHandle()->setParent(host);
    canvas->move(0, 0);
    canvas->show();
    gui->canvas = canvas;
    return true;
}

void QtWindowSystem::destroyCanvas() {
    QWidget* canvas = gui->canvas;
    if (!canvas) return;
    gui->releaseKeyboardGrab();
    gui->canvas = nullptr;
    delete canvas;
    if (gui->events) gui->events->onCanvasDestroyed();
}

void QtWindowSystem::destroyMainWindow() {
    // Hidden now (the user sees it go) and deleted by close(): this runs
    // inside the window's own close event.
    if (!gui->mainWindow || gui->mainWindowGone) return;
    gui->mainWindowGone = true;
    gui->releaseKeyboardGrab();
    if (gui->menu) gui->menu->hide();
    gui->mainWindow->hide();
}

std::uint64_t QtWindowSystem::mainWindowId() const {
    return gui->mainWindow ? static_cast<std::uint64_t>(gui->mainWindow->winId()) : 0;
}

std::uint64_t QtWindowSystem::canvasId() const {
    return gui->canvas ? static_cast<std::uint64_t>(gui->canvas->winId()) : 0;
}

// ---- Geometry --------------------------------------------------------------------

CanvasRect QtWindowSystem::hostClientRect() const {
    const double ratio = gui->ratio();
    if (gui->foreignHost) {
        // X11 sizes are device pixels already.
        if (const auto geometry = foreignGeometry(gui->foreignHost))
            return {0, 0, geometry->width(), geometry->height()};
        const QSize size = gui->foreignHost->size();
        return toDevice(QRect(0, 0, size.width(), size.height()), ratio);
    }
    if (!gui->mainWindow) return {};
    return toDevice(gui->pictureArea(), ratio);
}

CanvasRect QtWindowSystem::hostWindowRect() const {
    const double ratio = gui->ratio();
    if (gui->foreignHost) {
        if (const auto geometry = foreignGeometry(gui->foreignHost))
            return {geometry->x(), geometry->y(), geometry->width(), geometry->height()};
        return toDevice(gui->foreignHost->geometry(), ratio);
    }
    if (!gui->mainWindow) return {};
    return toDevice(gui->mainWindow->frameGeometry(), ratio);
}

void QtWindowSystem::setCanvasPosition(int x, int y) {
    if (!gui->canvas) return;
    const double ratio = gui->ratio();
    gui->canvas->move(static_cast<int>(x / ratio), static_cast<int>(y / ratio));
}

void QtWindowSystem::setCanvasGeometry(const CanvasRect& rect, bool show) {
    if (!gui->canvas) return;
    gui->canvas->setGeometry(toLogical(rect, gui->ratio()));
    if (show) gui->canvas->show();
}

void QtWindowSystem::showCanvas(bool show) {
    if (gui->canvas) gui->canvas->setVisible(show);
}

void QtWindowSystem::fitMainWindow(int width, int height, bool show) {
    QWidget* window = gui->mainWindow;
    if (!window || gui->mainWindowGone) return;
    window->resize(toLogical({0, 0, width, height}, gui->ratio()).size() + QSize(0, gui->playbackBarHeight()));
    if (!show) {
        window->hide();
        return;
    }
    window->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        window->raise();
        window->activateWindow();
    }
    if (gui->canvas) gui->canvas->setFocus();
}

// ---- Drawing ---------------------------------------------------------------------

void QtWindowSystem::invalidate(std::span<const CanvasRect> areas) {
    std::lock_guard guard(invalidLock);
    for (const CanvasRect& area : areas)
        if (!area.empty()) invalidAreas.push_back(area);
    if (flushPosted || invalidAreas.empty()) return;
    flushPosted = queue.post([this] { flushInvalid(); });
}

void QtWindowSystem::flushInvalid() {
    std::vector<CanvasRect> areas;
    {
        std::lock_guard guard(invalidLock);
        areas.swap(invalidAreas);
        flushPosted = false;
    }
    if (!gui->canvas || areas.empty()) return;
    const double ratio = gui->ratio();
    QRegion region;
    for (const CanvasRect& area : areas) region += toLogical(area, ratio);
    gui->canvas->update(region);
}

void QtWindowSystem::paintNow() {
    flushInvalid();
    if (gui->canvas && gui->canvas->isVisible()) gui->canvas->repaint();
}

void QtWindowSystem::setCanvasCursor(int hotX, int hotY, int width, int height, std::vector<std::uint32_t> argb) {
    if (width <= 0 || height <= 0 || argb.size() < static_cast<std::size_t>(width) * height) return;
    queue.post([this, hotX, hotY, width, height, pixels = std::move(argb)] {
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            std::copy_n(pixels.data() + static_cast<std::size_t>(y) * width, width,
                        reinterpret_cast<std::uint32_t*>(image.scanLine(y)));
        gui->cursorImage = image;
        gui->cursorHotspot = {hotX, hotY};
        if (!gui->canvas) return;
        // One cursor pixel per device pixel, as the remote side drew it.
        const double ratio = gui->ratio();
        QPixmap pixmap = QPixmap::fromImage(image);
        pixmap.setDevicePixelRatio(ratio);
        gui->canvas->setCursor(QCursor(pixmap, static_cast<int>(hotX / ratio), static_cast<int>(hotY / ratio)));
    });
}

// ---- Menu ------------------------------------------------------------------------

void QtWindowSystem::ensureMenu() {
    if (gui->menu) return;
    gui->menu = new QMenu(gui->mainWindow);
    QObject::connect(gui->menu, &QMenu::aboutToHide, gui->menu, [this] {
        if (gui->events) gui->events->onMenuVisible(false);
    });
}

void QtWindowSystem::addMenuSeparator() {
    if (!gui->mainWindow) return;
    ensureMenu();
    gui->menu->addSeparator();
}

void QtWindowSystem::addMenuItem(int id, const std::string& text, bool checkable) {
    if (!gui->mainWindow) return;
    ensureMenu();
    QAction* action = gui->menu->addAction(QString::fromStdString(text));
    action->setCheckable(checkable);
    action->setData(id);
    gui->actions[id] = action;
    QObject::connect(action, &QAction::triggered, action, [this, id, action] {
        // Qt flips a checkable item by itself; the viewer decides its mark.
        if (action->isCheckable()) action->setChecked(gui->checkedStates[id]);
        if (gui->events) gui->events->onMenuCommand(id);
    });
}

void QtWindowSystem::setMenuItemState(int id, bool enabled, bool checked) {
    // Through the queue also on the GUI thread, so that the states reach the
    // menu in the order they were set.
    queue.post([this, id, enabled, checked] {
        gui->checkedStates[id] = checked;
        const auto found = gui->actions.find(id);
        if (found == gui->actions.end()) return;
        found->second->setEnabled(enabled);
        found->second->setChecked(checked);
    });
}

// ---- Clipboard -------------------------------------------------------------------

void QtWindowSystem::setClipboardText(std::string text) {
    queue.post([text = std::move(text)] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromUtf8(text));
    });
}

std::optional<std::u16string> QtWindowSystem::clipboardText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data || !data->hasText()) return std::nullopt;
    return toU16(data->text());
}

// ---- Keyboard --------------------------------------------------------------------

bool QtWindowSystem::setKeyboardGrab(bool grab) {
    if (!grab) {
        gui->releaseKeyboardGrab();
        return true;
    }
    // The open menu holds the keyboard; the viewer asks again when it closes.
    if (!gui->canvas || (gui->menu && gui->menu->isVisible())) return false;
    QWidget* top = gui->canvas->window();
    QWindow* window = top ? top->windowHandle() : nullptr;
    if (!window || !top->isActiveWindow()) return false;
    if (gui->keyboardGrabWindow == window) return true;
    gui->releaseKeyboardGrab();
    if (!window->setKeyboardGrabEnabled(true)) return false;
    gui->keyboardGrabWindow = window;
    return true;
}

bool QtWindowSystem::keyboardGrabbed() const { return gui->keyboardGrabWindow != nullptr; }

// ---- Tools and tests -------------------------------------------------------------

std::vector<std::uint32_t> QtWindowSystem::grabCanvas(int& width, int& height) const {
    width = height = 0;
    if (!gui->canvas) return {};
    const QImage image = gui->canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
    width = image.width();
    height = image.height();
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        pixels.insert(pixels.end(), row, row + width);
    }
    return pixels;
}

void QtWindowSystem::openMenu() { gui->openMenuOverCanvas(); }

bool QtWindowSystem::menuShowing() const { return gui->menu && gui->menu->isVisible(); }

std::vector<QtWindowSystem::MenuLine> QtWindowSystem::menuLines() const {
    std::vector<MenuLine> lines;
    if (!gui->menu) return lines;
    for (const QAction* action : gui->menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back({});
            continue;
        }
        lines.push_back({action->data().toInt(), action->text().toStdString(), action->isEnabled(),
                         action->isCheckable(), action->isChecked()});
    }
    return lines;
}

void QtWindowSystem::chooseMenuItem(int id) {
    if (!gui->menu) return;
    for (QAction* action : gui->menu->actions()) {
        if (action->isSeparator() || action->data().toInt() != id) continue;
        if (action->isEnabled()) action->trigger();
        return;
    }
}

double QtWindowSystem::devicePixelRatio() const { return gui->ratio(); }

std::vector<std::uint32_t> QtWindowSystem::canvasCursor(int& width, int& height, int& hotX, int& hotY) const {
    const QImage& image = gui->cursorImage;
    width = image.width();
    height = image.height();
    hotX = gui->cursorHotspot.x();
    hotY = gui->cursorHotspot.y();
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        pixels.insert(pixels.end(), row, row + width);
    }
    return pixels;
}

std::optional<QtWindowSystem::PlaybackBarView> QtWindowSystem::playbackBar() const {
    const QtPlaybackBar* bar = gui->playbackBar;
    if (!bar) return std::nullopt;
    const QRect line = bar->timelineLine();
    const QPoint topLeft = bar->mapToGlobal(line.topLeft());
    return PlaybackBarView{bar->timeText(), bar->speedText(), bar->showsPaused(),
                           toDevice(QRect(topLeft, line.size()), gui->ratio())};
}
