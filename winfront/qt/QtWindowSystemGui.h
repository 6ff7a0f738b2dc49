#pragma once

// The Qt objects of the window system and their state, shared by the files
// of the Qt window layer (the window system, the canvas and the key input).
// GUI thread only.
#include "winfront/AreaAverageScaler.h"
#include "winfront/qt/QtPlaybackBar.h"
#include "winfront/qt/QtWindowSystem.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QPoint>
#include <QWidget>
#include <QWindow>

#include <map>

class OutsideDestructionWatch;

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
    // The player's controls; the bar is a child of the main window.
    PlaybackControl* playbackControl = nullptr;
    QtPlaybackBar* playbackBar = nullptr;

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
    int playbackBarHeight() const { return playbackBar ? playbackBar->height() : 0; }
    // The main window's area for the picture: all of it above the playback
    // bar.
    QRect pictureArea() const { return mainWindow->rect().adjusted(0, 0, 0, -playbackBarHeight()); }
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
