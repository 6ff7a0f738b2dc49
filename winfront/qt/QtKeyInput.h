#pragma once

// Keys and typed text from Qt in the viewer's terms.
#include "winfront/qt/QtWindowSystem.h"

#include <string>

class QEvent;
class QString;

// Qt's text as UTF-16 code units.
std::u16string toU16(const QString& text);

// Keys of either window go to the viewer; F8 opens the menu instead, and in
// the player the playback keys go to its controls (QtPlaybackBar). Tab
// and shortcut keys are taken before Qt moves the focus or runs a shortcut.
// Whether the event was one of those (taken, then).
bool handleKeyEvent(QtWindowSystem::Gui& gui, QEvent* e);
