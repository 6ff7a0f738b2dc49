#include "winfront/qt/QtWindowSystem.h"

#include "logging/Logger.h"
#include "winfront/AreaAverageScaler.h"
#include "winfront/BackBuffer.h"
#include "winfront/NativeKeys.h"
#include "winfront/WinKeyMap.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <stdexcept>

namespace {

const std::string channel = "Viewer";

// ---- The application -------------------------------------------------------

bool hasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// ---- Device and logical pixels ---------------------------------------------

QRect toLogical(const CanvasRect& r, double ratio) {
    if (ratio == 1.0) return {r.left, r.top, r.width, r.height};
    return QRectF(r.left / ratio, r.top / ratio, r.width / ratio, r.height / ratio).toAlignedRect();
}

CanvasRect toDevice(const QRect& r, double ratio) {
    if (ratio == 1.0) return {r.x(), r.y(), r.width(), r.height()};
    const QRect d = QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio).toAlignedRect();
    return {d.x(), d.y(), d.width(), d.height()};
}

int toDevice(double logical, double ratio) { return static_cast<int>(std::floor(logical * ratio)); }

std::uint8_t buttonMask(Qt::MouseButtons buttons) {
    std::uint8_t mask = 0;
    if (buttons & Qt::LeftButton) mask |= 1;
    if (buttons & Qt::MiddleButton) mask |= 2;
    if (buttons & Qt::RightButton) mask |= 4;
    return mask;
}

// The back buffer as an image, without a copy: valid while the caller holds
// the drawing lock (as onPaint does).
QImage imageOf(const BackBuffer& buffer) {
    return {reinterpret_cast<const uchar*>(buffer.data()), buffer.width(), buffer.height(),
            static_cast<qsizetype>(buffer.width()) * 4, QImage::Format_RGB32};
}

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

// ---- QtApplication -----------------------------------------------------------

struct QtApplication::State {
    // QApplication keeps references to these for its whole life.
    int argc = 1;
    std::string name;
    char* argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> application;  // empty when one existed before
};

namespace {

// Qt's own diagnostics go to the viewer's log rather than to the console of
// the controlling application.
void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = "Qt: " + message.toStdString();
    try {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            logWarning(channel, text);
        else
            logDebug(channel, text);
    } catch (const Logger::LoggerException&) {
        // A program without a log: only what matters reaches the console.
        if (type != QtDebugMsg && type != QtInfoMsg) std::cerr << text << std::endl;
    }
    if (type == QtFatalMsg) {
        // Qt would abort (and leave a crash dump for what is no crash): the
        // program ends as it does for any error at its start.
        std::cerr << "Unhandled Exception reached the top of main: " << text << ", application will now exit"
                  << std::endl;
        std::_Exit(startFailureExitCode);
    }
}

// The X display Qt will use, when it is one: DISPLAY set and no other
// platform asked for or preferred.
std::optional<std::string> x11DisplayToOpen() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
    if (!platform && hasEnv("WAYLAND_DISPLAY")) return std::nullopt;
    return std::string(display);
}

}  // namespace

bool QtApplication::chooseOffscreenWithoutDisplay() {
    if (hasEnv("QT_QPA_PLATFORM") || hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) return false;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

QtApplication::QtApplication(const char* programName) : state(std::make_unique<State>()) {
    if (QCoreApplication::instance()) return;  // a test or a host program made one
    if (chooseOffscreenWithoutDisplay())
        logInfo(channel, "no display: the window runs on the offscreen platform");
    // A display that cannot be opened is a clear error, not Qt's abort.
    if (const auto display = x11DisplayToOpen()) {
        xcb_connection_t* connection = xcb_connect(display->c_str(), nullptr);
        const bool opened = connection && !xcb_connection_has_error(connection);
        if (connection) xcb_disconnect(connection);
        if (!opened) throw std::runtime_error("cannot open the display \"" + *display + "\"");
    }
    qInstallMessageHandler(logQtMessage);
    state->name = programName;
    state->argv[0] = state->name.data();
    state->application = std::make_unique<QApplication>(state->argc, state->argv);
    QApplication::setQuitOnLastWindowClosed(false);
}

QtApplication::~QtApplication() {
    if (!state->application) return;
    state->application.reset();
    qInstallMessageHandler(nullptr);
}

bool QtApplication::offscreen() const { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

// ---- The widgets -------------------------------------------------------------

namespace {

// Draws back-buffer areas with a QPainter whose unit is one device pixel.
class QtCanvasPainter final : public CanvasPainter {
public:
    QtCanvasPainter(QPainter& p, AreaAverageScaler& filter, QImage& area)
        : painter(p), shrinker(filter), scratch(area) {}

    void drawOneToOne(const BackBuffer& buffer, const CanvasRect& area) override {
        const QRect target(area.left, area.top, area.width, area.height);
        painter.drawImage(target.topLeft(), imageOf(buffer), target);
    }

    void drawScaled(const BackBuffer& buffer, const CanvasRect& area, int zoom, int zoomBase) override {
        const QRect target(area.left, area.top, area.width, area.height);
        if (zoom * 2 < zoomBase) {
            // Below half size bilinear filtering skips whole source lines:
            // paint the area averaged from all of them. Only the area is
            // made, so an update costs what it changed.
            shrinker.setGeometry(buffer.width(), buffer.height(), buffer.width() * zoom / zoomBase,
                                 buffer.height() * zoom / zoomBase);
            const QRect inside = target.intersected(QRect(0, 0, shrinker.targetWidth(), shrinker.targetHeight()));
            if (inside.isEmpty()) return;
            if (scratch.width() < inside.width() || scratch.height() < inside.height())
                scratch = QImage(std::max(scratch.width(), inside.width()), std::max(scratch.height(), inside.height()),
                                 QImage::Format_RGB32);
            shrinker.scale(buffer.data(), static_cast<std::size_t>(buffer.width()), inside.x(), inside.y(),
                           inside.width(), inside.height(), reinterpret_cast<std::uint32_t*>(scratch.bits()),
                           static_cast<std::size_t>(scratch.bytesPerLine()) / 4);
            painter.drawImage(inside.topLeft(), scratch, QRect(QPoint(0, 0), inside.size()));
            return;
        }
        const double factor = static_cast<double>(zoom) / zoomBase;
        painter.save();
        painter.setClipRect(target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.scale(factor, factor);
        // The source rectangle widened by a pixel keeps the filter fed at
        // the area's edges.
        const QRect source = QRectF(target.x() / factor, target.y() / factor, target.width() / factor,
                                    target.height() / factor)
                                 .toAlignedRect()
                                 .adjusted(-1, -1, 1, 1)
                                 .intersected(QRect(0, 0, buffer.width(), buffer.height()));
        painter.drawImage(source.topLeft(), imageOf(buffer), source);
        painter.restore();
    }

private:
    QPainter& painter;
    AreaAverageScaler& shrinker;
    QImage& scratch;
};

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

struct QtWindowSystem::Gui {
    WindowEvents* events = nullptr;
    QWidget* mainWindow = nullptr;
    QWidget* canvas = nullptr;
    QWindow* foreignHost = nullptr;
    QMenu* menu = nullptr;
    std::map<int, QAction*> actions;
    std::map<int, bool> checkedStates;  // as the viewer last set them
    QEventLoop* loop = nullptr;
    bool quitRequested = false;
    int quitCode = 0;
    bool mainWindowGone = false;
    // Below half size: the averaging filter and the image it paints through.
    AreaAverageScaler shrinker;
    QImage shrunkArea;
    // The last cursor, kept for tools and tests.
    QImage cursorImage;
    QPoint cursorHotspot;
    // The window that holds the keyboard grab, while it does.
    QWindow* keyboardGrabWindow = nullptr;
    // Installed while events are attached; see OutsideDestructionWatch.
    OutsideDestructionWatch* destructionWatch = nullptr;

    double ratio() const {
        if (canvas) return canvas->devicePixelRatioF();
        if (mainWindow) return mainWindow->devicePixelRatioF();
        return qApp ? qApp->devicePixelRatio() : 1.0;
    }
    void openMenu(QPoint globalPosition) {
        if (!menu || menu->isVisible()) return;
        // The menu needs the keyboard: the viewer's grab goes first.
        releaseKeyboardGrab();
        if (events) events->onMenuVisible(true);
        menu->popup(globalPosition);
    }
    void releaseKeyboardGrab() {
        if (keyboardGrabWindow) keyboardGrabWindow->setKeyboardGrabEnabled(false);
        keyboardGrabWindow = nullptr;
    }
    void openMenuOverCanvas() {
        QWidget* anchor = canvas && canvas->isVisible() ? canvas : mainWindow;
        if (!anchor) return;
        const QPoint inside = anchor->mapFromGlobal(QCursor::pos());
        openMenu(anchor->rect().contains(inside) ? QCursor::pos() : anchor->mapToGlobal(anchor->rect().center()));
    }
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

// F8 opens the window menu wherever the keyboard is; it is not forwarded.
bool isMenuKey(const QKeyEvent* e) { return e->key() == Qt::Key_F8 && e->modifiers() == Qt::NoModifier; }

std::u16string toU16(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The virtual key of a fixed key where the platform gives no keysym (the
// offscreen platform): the generic modifier codes, since Qt does not tell
// the hands apart.
std::uint32_t virtualKeyForQtKey(int key) {
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return vk::f1 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return vk::back;
    case Qt::Key_Tab: case Qt::Key_Backtab: return vk::tab;
    case Qt::Key_Clear: return vk::clear;
    case Qt::Key_Return: case Qt::Key_Enter: return vk::returnKey;
    case Qt::Key_Pause: return vk::pause;
    case Qt::Key_ScrollLock: return vk::scroll;
    case Qt::Key_Escape: return vk::escape;
    case Qt::Key_Delete: return vk::deleteKey;
    case Qt::Key_Shift: return vk::shift;
    case Qt::Key_Control: return vk::control;
    case Qt::Key_Alt: return vk::menu;
    case Qt::Key_AltGr: return vk::rightMenu;
    case Qt::Key_CapsLock: return vk::capital;
    case Qt::Key_Meta: case Qt::Key_Super_L: return vk::leftWindows;
    case Qt::Key_Super_R: return vk::rightWindows;
    case Qt::Key_Menu: return vk::apps;
    case Qt::Key_Home: return vk::home;
    case Qt::Key_Left: return vk::left;
    case Qt::Key_Up: return vk::up;
    case Qt::Key_Right: return vk::right;
    case Qt::Key_Down: return vk::down;
    case Qt::Key_PageUp: return vk::prior;
    case Qt::Key_PageDown: return vk::next;
    case Qt::Key_End: return vk::end;
    case Qt::Key_Select: return vk::select;
    case Qt::Key_Print: return vk::snapshot;
    case Qt::Key_Execute: return vk::execute;
    case Qt::Key_Insert: return vk::insert;
    case Qt::Key_Help: return vk::help;
    case Qt::Key_Cancel: return vk::cancel;
    case Qt::Key_NumLock: return vk::numLock;
    default: return 0;
    }
}

// A Qt key event in the viewer's terms.
KeyInput keyInput(const QKeyEvent* e) {
    KeyInput key;
    key.down = e->type() == QEvent::KeyPress;
    key.autoRepeat = e->isAutoRepeat();
    key.nativeKeysym = e->nativeVirtualKey();
    // Without a scan code (offscreen) Qt's key stands for the physical key.
    key.keyCode = e->nativeScanCode() != 0 ? e->nativeScanCode() : 0x80000000u | static_cast<std::uint32_t>(e->key());
    if (key.nativeKeysym != 0)
        key.virtualKey = nativekeys::virtualKeyForKeysym(key.nativeKeysym).value_or(0);
    else
        key.virtualKey = virtualKeyForQtKey(e->key());
    key.text = toU16(e->text());
    const Qt::KeyboardModifiers modifiers = e->modifiers();
    key.ctrl = modifiers.testFlag(Qt::ControlModifier);
    key.alt = modifiers.testFlag(Qt::AltModifier);
    key.shift = modifiers.testFlag(Qt::ShiftModifier);
    key.capsLock = (e->nativeModifiers() & 0x2) != 0;  // X11 LockMask
    // A layout that gives no text for Control with a letter still means the
    // letter: its keysym is the character.
    if (key.text.empty() && key.ctrl && key.virtualKey == 0 && key.nativeKeysym >= 0x20 && key.nativeKeysym <= 0x7E)
        key.text = std::u16string(1, static_cast<char16_t>(key.nativeKeysym));
    return key;
}

// Keys of either window go to the viewer; F8 opens the menu instead. Tab
// and shortcut keys are taken before Qt moves the focus or runs a shortcut.
bool handleKeyEvent(QtWindowSystem::Gui& gui, QEvent* e) {
    switch (e->type()) {
    case QEvent::ShortcutOverride: e->accept(); return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(e);
        if (e->type() == QEvent::KeyPress && isMenuKey(key) && !key->isAutoRepeat()) {
            gui.openMenuOverCanvas();
            return true;
        }
        if (gui.events) gui.events->onKey(keyInput(key));
        return true;
    }
    default: return false;
    }
}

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

class Canvas final : public QWidget {
public:
    Canvas(QtWindowSystem::Gui& g, QWidget* parent) : QWidget(parent), gui(g) {
        // Every pixel is painted from the back buffer: no background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_NativeWindow);
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        // The Menu key is a key of the remote desktop.
        setContextMenuPolicy(Qt::PreventContextMenu);
        setCursor(Qt::ArrowCursor);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        if (!gui.events) return;
        const double ratio = devicePixelRatioF();
        std::vector<CanvasRect> areas;
        const CanvasRect whole = toDevice(rect(), ratio);
        for (const QRect& r : e->region()) {
            CanvasRect area = toDevice(r, ratio);
            const int right = std::min(area.right(), whole.right()), bottom = std::min(area.bottom(), whole.bottom());
            area.left = std::max(area.left, 0);
            area.top = std::max(area.top, 0);
            area.width = right - area.left;
            area.height = bottom - area.top;
            if (!area.empty()) areas.push_back(area);
        }
        QPainter painter(this);
        // One unit of the painter is one device pixel.
        if (ratio != 1.0) painter.scale(1.0 / ratio, 1.0 / ratio);
        QtCanvasPainter canvasPainter(painter, gui.shrinker, gui.shrunkArea);
        gui.events->onPaint(areas, canvasPainter);
    }
    void mouseMoveEvent(QMouseEvent* e) override { pointer(e); }
    void mousePressEvent(QMouseEvent* e) override { pointer(e); }
    void mouseReleaseEvent(QMouseEvent* e) override { pointer(e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { pointer(e); }
    void wheelEvent(QWheelEvent* e) override {
        const int delta = e->angleDelta().y();
        if (delta == 0 || !gui.events) return;  // sideways scrolling has no remote button
        const double ratio = devicePixelRatioF();
        gui.events->onWheel(toDevice(e->position().x(), ratio), toDevice(e->position().y(), ratio),
                            buttonMask(e->buttons()), delta);
    }
    bool event(QEvent* e) override {
        if (handleKeyEvent(gui, e)) return true;
        return QWidget::event(e);
    }
    void focusInEvent(QFocusEvent* e) override {
        QWidget::focusInEvent(e);
        if (gui.events) gui.events->onKeyboardFocus(true);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QWidget::focusOutEvent(e);
        if (gui.events) gui.events->onKeyboardFocus(false);
    }
    void inputMethodEvent(QInputMethodEvent* e) override {
        if (gui.events && !e->commitString().isEmpty()) gui.events->onCharacters(toU16(e->commitString()));
        e->accept();
    }

private:
    void pointer(QMouseEvent* e) {
        if (!gui.events) return;
        const double ratio = devicePixelRatioF();
        gui.events->onPointer(toDevice(e->position().x(), ratio), toDevice(e->position().y(), ratio),
                              buttonMask(e->buttons()));
    }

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
    return true;
}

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
        gui->canvas = new Canvas(*gui, gui->mainWindow);
        gui->canvas->show();
        gui->canvas->setFocus();
        return true;
    }
    // Inside the controlling application's window.
    QWindow* host = QWindow::fromWinId(static_cast<WId>(parentWindow));
    if (!host) {
        logError(channel, "QtWindowSystem::createCanvas: the platform cannot reach the host window");
        return false;
    }
    gui->foreignHost = host;
    auto* canvas = new Canvas(*gui, nullptr);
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
    return toDevice(gui->mainWindow->rect(), ratio);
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
    window->resize(toLogical({0, 0, width, height}, gui->ratio()).size());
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
    const auto found = gui->actions.find(id);
    if (found != gui->actions.end() && found->second->isEnabled()) found->second->trigger();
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
