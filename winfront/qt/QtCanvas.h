#pragma once

// The canvas: the widget that shows the remote screen, painted from the back
// buffer in device pixels, and the pointer, focus and typed text that reach
// the viewer through it.
#include "winfront/qt/QtWindowSystem.h"

#include <QRect>

class QWidget;

// Between device pixels (the window-system interface's unit) and Qt's
// logical pixels at a device pixel ratio.
QRect toLogical(const CanvasRect& r, double ratio);
CanvasRect toDevice(const QRect& r, double ratio);
int toDevice(double logical, double ratio);

// A new canvas reporting to gui's events: a child of parent, or without a
// parent a widget to be placed inside a foreign window.
QWidget* newCanvas(QtWindowSystem::Gui& gui, QWidget* parent);
