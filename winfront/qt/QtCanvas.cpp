#include "winfront/qt/QtCanvas.h"

#include "winfront/BackBuffer.h"
#include "winfront/qt/QtKeyInput.h"
#include "winfront/qt/QtWindowSystemGui.h"

#include <QImage>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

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

QWidget* newCanvas(QtWindowSystem::Gui& gui, QWidget* parent) { return new Canvas(gui, parent); }
