// wholepath_viewer: opview with a recorder of the drawing lock and of
// painting, for the whole-path benchmark. It runs the same viewer, window
// system and start-up as opview (without the crash reporter), and at exit
// writes one line per update and per paint to the file named by
// WHOLEPATH_RECORDS. Recording costs two clock reads per lock hand-over and
// per paint, nothing per pixel.
#include "DrawingRecords.h"

#include "core/ViewerParameters.h"
#include "logging/Logger.h"
#include "viewer/CommandLine.h"
#include "winfront/WinViewer.h"
#include "winfront/qt/QtWindowSystem.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

// The update being drawn, on the session thread only.
thread_local UpdateRecord* currentUpdate = nullptr;

constexpr std::size_t recordsKept = 1 << 18;

// The viewer, with every drawing event timed around the real one.
class InstrumentedViewer final : public WinViewer {
public:
    using WinViewer::WinViewer;

    void onDrawBegin(bool defer) override {
        UpdateRecord record;
        const std::int64_t asked = monotonicNanoseconds();
        WinViewer::onDrawBegin(defer);
        heldSince = record.begin = monotonicNanoseconds();
        record.takeWait = heldSince - asked;
        if (updates.size() < recordsKept) {
            updates.push_back(record);
            currentUpdate = &updates.back();
        }
    }
    void onDrawLock(bool take) override {
        if (!currentUpdate) {
            WinViewer::onDrawLock(take);
            return;
        }
        if (take) {
            const std::int64_t asked = monotonicNanoseconds();
            WinViewer::onDrawLock(true);
            heldSince = monotonicNanoseconds();
            currentUpdate->retakeWait += heldSince - asked;
        } else {
            endHold();
            ++currentUpdate->releases;
            WinViewer::onDrawLock(false);
        }
    }
    bool onRegionUpdated(int x, int y, int w, int h) override {
        if (currentUpdate) ++currentUpdate->regions;
        return WinViewer::onRegionUpdated(x, y, w, h);
    }
    void onDrawEnd() override {
        if (currentUpdate) {
            // The lock is put down inside: the update ends as far as the
            // GUI thread can tell.
            endHold();
            currentUpdate->end = monotonicNanoseconds();
        }
        WinViewer::onDrawEnd();  // issues the update's invalidations, then releases the lock
        currentUpdate = nullptr;
    }

    std::vector<UpdateRecord> updates = [] {
        std::vector<UpdateRecord> v;
        v.reserve(recordsKept);
        return v;
    }();

private:
    void endHold() {
        const std::int64_t held = monotonicNanoseconds() - heldSince;
        currentUpdate->held += held;
        currentUpdate->longestHold = std::max(currentUpdate->longestHold, held);
    }

    std::int64_t heldSince = 0;  // session thread
};

// The Qt window system with its invalidations counted for the update that
// issues them.
class CountingWindowSystem final : public WindowSystem {
public:
    void attach(WindowEvents& events) override { qt.attach(events); }
    bool isGuiThread() const override { return qt.isGuiThread(); }
    bool post(std::function<void()> fn) override { return qt.post(std::move(fn)); }
    bool sendAndWait(std::function<void()> fn) override { return qt.sendAndWait(std::move(fn)); }
    int runLoop() override { return qt.runLoop(); }
    void quit(int code) override { qt.quit(code); }
    void close() override { qt.close(); }
    void showMessage(const std::string& text) override { qt.showMessage(text); }
    bool createMainWindow(const std::string& title, bool playback) override { return qt.createMainWindow(title, playback); }
    bool createCanvas(std::int64_t parentWindow) override { return qt.createCanvas(parentWindow); }
    void destroyCanvas() override { qt.destroyCanvas(); }
    void destroyMainWindow() override { qt.destroyMainWindow(); }
    std::uint64_t mainWindowId() const override { return qt.mainWindowId(); }
    std::uint64_t canvasId() const override { return qt.canvasId(); }
    CanvasRect hostClientRect() const override { return qt.hostClientRect(); }
    CanvasRect hostWindowRect() const override { return qt.hostWindowRect(); }
    void setCanvasPosition(int x, int y) override { qt.setCanvasPosition(x, y); }
    void setCanvasGeometry(const CanvasRect& rect, bool show) override { qt.setCanvasGeometry(rect, show); }
    void showCanvas(bool show) override { qt.showCanvas(show); }
    void fitMainWindow(int width, int height, bool show) override { qt.fitMainWindow(width, height, show); }
    void invalidate(std::span<const CanvasRect> areas) override {
        if (currentUpdate) {
            ++currentUpdate->invalidateCalls;
            currentUpdate->invalidatedAreas += int(areas.size());
        }
        qt.invalidate(areas);
    }
    void paintNow() override { qt.paintNow(); }
    void setCanvasCursor(int hotX, int hotY, int width, int height, std::vector<std::uint32_t> argb) override {
        qt.setCanvasCursor(hotX, hotY, width, height, std::move(argb));
    }
    void addMenuSeparator() override { qt.addMenuSeparator(); }
    void addMenuItem(int id, const std::string& text, bool checkable) override { qt.addMenuItem(id, text, checkable); }
    void setMenuItemState(int id, bool enabled, bool checked) override { qt.setMenuItemState(id, enabled, checked); }
    bool setKeyboardGrab(bool grab) override { return qt.setKeyboardGrab(grab); }
    void setClipboardText(std::string text) override { qt.setClipboardText(std::move(text)); }
    std::optional<std::u16string> clipboardText() override { return qt.clipboardText(); }

private:
    QtWindowSystem qt;
};

// The application with every paint of the canvas, and every repaint-and-flush
// of a window, timed.
class TimingApplication final : public QApplication {
public:
    TimingApplication(int& argc, char** argv) : QApplication(argc, argv) { paints.reserve(recordsKept); }

    bool notify(QObject* receiver, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Paint && type != QEvent::UpdateRequest) || paints.size() >= recordsKept)
            return QApplication::notify(receiver, event);
        // Of the paints, only the canvas's: the one widget painted opaquely
        // from the back buffer.
        const auto* widget = qobject_cast<QWidget*>(receiver);
        if (type == QEvent::Paint && !(widget && widget->testAttribute(Qt::WA_OpaquePaintEvent)))
            return QApplication::notify(receiver, event);
        PaintRecord record;
        record.flush = type == QEvent::UpdateRequest;
        record.begin = monotonicNanoseconds();
        const bool handled = QApplication::notify(receiver, event);
        record.end = monotonicNanoseconds();
        paints.push_back(record);
        return handled;
    }

    std::vector<PaintRecord> paints;  // GUI thread
};

}  // namespace

int main(int argc, char* argv[]) {
    initLogging("Quorvista");
    try {
        auto params = std::make_shared<ViewerParameters>();
        const CommandLineResult commandLine = parseCommandLine(argc, argv, *params);
        if (commandLine.action != CommandLineResult::Action::Run) return 0;

        int qtArgc = 1;
        char name[] = "opview";
        char* qtArgv[] = {name, nullptr};
        TimingApplication application(qtArgc, qtArgv);
        QApplication::setQuitOnLastWindowClosed(false);
        QtApplication qtApplication("opview");  // finds the application above and keeps it
        auto viewer = std::make_shared<InstrumentedViewer>(params, std::make_shared<CountingWindowSystem>());
        std::thread controlThread([viewer] { viewer->runControlSession(); });
        const int exitCode = viewer->run();
        controlThread.join();
        viewer->waitSessionEnd(std::chrono::seconds(5));

        if (const char* path = std::getenv("WHOLEPATH_RECORDS")) {
            std::ofstream out(path);
            writeRecords(out, viewer->updates, application.paints);
        }
        return exitCode;
    } catch (const std::exception& e) {
        std::cerr << "wholepath_viewer: " << e.what() << std::endl;
        return 574;
    }
}
