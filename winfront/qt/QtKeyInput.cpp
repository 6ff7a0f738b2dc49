#include "winfront/qt/QtKeyInput.h"

#include "winfront/NativeKeys.h"
#include "winfront/WinKeyMap.h"
#include "winfront/qt/QtWindowSystemGui.h"

#include <QKeyEvent>
#include <QString>

namespace {

// F8 opens the window menu wherever the keyboard is; it is not forwarded.
bool isMenuKey(const QKeyEvent* e) { return e->key() == Qt::Key_F8 && e->modifiers() == Qt::NoModifier; }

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

}  // namespace

std::u16string toU16(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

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
        if (gui.playbackBar && gui.playbackBar->handleKey(*key)) return true;
        if (gui.events) gui.events->onKey(keyInput(key));
        return true;
    }
    default: return false;
    }
}
