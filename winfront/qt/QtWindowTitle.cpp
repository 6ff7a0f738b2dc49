/*
 * Maps a native window identifier back to its widget to retitle it.
 */
#include "winfront/qt/QtWindowTitle.h"

#include <QString>
#include <QWidget>

bool setTopLevelWindowTitle(std::uint64_t windowId, const std::string& title) {
    if (windowId == 0) return false;
    QWidget* window = QWidget::find(static_cast<WId>(windowId));
    // find() can also return a native child widget, which isWindow() rejects.
    if (!window || !window->isWindow()) return false;
    window->setWindowTitle(QString::fromStdString(title));
    return true;
}
