#include "winfront/NativeKeys.h"

#include "winfront/WinKeyMap.h"

namespace nativekeys {

std::optional<std::uint32_t> virtualKeyForKeysym(std::uint32_t keysym) {
    if (keysym >= 0xFFBE && keysym <= 0xFFD5) return vk::f1 + (keysym - 0xFFBE);        // F1..F24
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return vk::numpad0 + (keysym - 0xFFB0);   // KP_0..KP_9
    if (keysym >= 0xFFAA && keysym <= 0xFFAF) return vk::multiply + (keysym - 0xFFAA);  // KP_Multiply..
    switch (keysym) {
    case 0xFF08:
        return vk::back;
    case 0xFF09:  // Tab
    case 0xFE20:  // ISO_Left_Tab (Shift+Tab)
    case 0xFF89:
        return vk::tab;  // KP_Tab
    case 0xFF0B:         // Clear
    case 0xFF9D:
        return vk::clear;  // KP_Begin: the keypad's 5 without Num Lock
    case 0xFF0D:           // Return
    case 0xFF8D:
        return vk::returnKey;  // KP_Enter
    case 0xFF13:
        return vk::pause;
    case 0xFF14:
        return vk::scroll;
    case 0xFF1B:
        return vk::escape;
    case 0xFFFF:  // Delete
    case 0xFF9F:
        return vk::deleteKey;  // KP_Delete
    case 0xFFE1:
        return vk::leftShift;
    case 0xFFE2:
        return vk::rightShift;
    case 0xFFE3:
        return vk::leftControl;
    case 0xFFE4:
        return vk::rightControl;
    case 0xFFE9:  // Alt_L
    case 0xFFE7:
        return vk::leftMenu;  // Meta_L
    case 0xFFEA:              // Alt_R
    case 0xFFE8:              // Meta_R
    case 0xFE03:              // ISO_Level3_Shift (AltGr)
    case 0xFF7E:
        return vk::rightMenu;  // Mode_switch
    case 0xFFE5:
        return vk::capital;
    case 0xFFEB:
        return vk::leftWindows;  // Super_L
    case 0xFFEC:
        return vk::rightWindows;  // Super_R
    case 0xFF67:
        return vk::apps;  // Menu
    case 0xFF50:
    case 0xFF95:
        return vk::home;
    case 0xFF51:
    case 0xFF96:
        return vk::left;
    case 0xFF52:
    case 0xFF97:
        return vk::up;
    case 0xFF53:
    case 0xFF98:
        return vk::right;
    case 0xFF54:
    case 0xFF99:
        return vk::down;
    case 0xFF55:
    case 0xFF9A:
        return vk::prior;
    case 0xFF56:
    case 0xFF9B:
        return vk::next;
    case 0xFF57:
    case 0xFF9C:
        return vk::end;
    case 0xFF60:
        return vk::select;
    case 0xFF61:
        return vk::snapshot;  // Print
    case 0xFF62:
        return vk::execute;
    case 0xFF63:
    case 0xFF9E:
        return vk::insert;
    case 0xFF6A:
        return vk::help;
    case 0xFF6B:
        return vk::cancel;  // Break
    case 0xFF7F:
        return vk::numLock;
    default:
        return std::nullopt;
    }
}

std::optional<char16_t> deadCharacterForKeysym(std::uint32_t keysym) {
    switch (keysym) {
    case 0xFE50:
        return u'`';  // dead_grave
    case 0xFE51:
        return u'\u00B4';  // dead_acute
    case 0xFE52:
        return u'^';  // dead_circumflex
    case 0xFE53:
        return u'~';  // dead_tilde
    case 0xFE55:
        return u'\u02D8';  // dead_breve
    case 0xFE56:
        return u'\u02D9';  // dead_abovedot
    case 0xFE57:
        return u'\u00A8';  // dead_diaeresis
    case 0xFE58:
        return u'\u00B0';  // dead_abovering
    case 0xFE59:
        return u'\u02DD';  // dead_doubleacute
    case 0xFE5A:
        return u'\u02C7';  // dead_caron
    case 0xFE5B:
        return u'\u00B8';  // dead_cedilla
    case 0xFE5C:
        return u'\u02DB';  // dead_ogonek
    default:
        return std::nullopt;
    }
}

}  // namespace nativekeys
