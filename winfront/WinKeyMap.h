#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Virtual-key codes of the keys with a fixed meaning, as the window layer
// reports them (the numbering of the desktop the agent runs on).
namespace vk {
inline constexpr std::uint32_t cancel = 0x03, back = 0x08, tab = 0x09, clear = 0x0C, returnKey = 0x0D;
inline constexpr std::uint32_t shift = 0x10, control = 0x11, menu = 0x12, pause = 0x13, capital = 0x14;
inline constexpr std::uint32_t escape = 0x1B, prior = 0x21, next = 0x22, end = 0x23, home = 0x24;
inline constexpr std::uint32_t left = 0x25, up = 0x26, right = 0x27, down = 0x28;
inline constexpr std::uint32_t select = 0x29, execute = 0x2B, snapshot = 0x2C, insert = 0x2D;
inline constexpr std::uint32_t deleteKey = 0x2E, help = 0x2F;
inline constexpr std::uint32_t leftWindows = 0x5B, rightWindows = 0x5C, apps = 0x5D;
inline constexpr std::uint32_t numpad0 = 0x60, multiply = 0x6A, add = 0x6B, separator = 0x6C;
inline constexpr std::uint32_t subtract = 0x6D, decimal = 0x6E, divide = 0x6F;
inline constexpr std::uint32_t f1 = 0x70, f8 = 0x77, f24 = 0x87;
inline constexpr std::uint32_t numLock = 0x90, scroll = 0x91;
inline constexpr std::uint32_t leftShift = 0xA0, rightShift = 0xA1, leftControl = 0xA2, rightControl = 0xA3;
inline constexpr std::uint32_t leftMenu = 0xA4, rightMenu = 0xA5;
}  // namespace vk

namespace keysym {
inline constexpr std::uint32_t tab = 0xFF09, returnKey = 0xFF0D, menu = 0xFF67, f8 = 0xFFC5;
inline constexpr std::uint32_t shiftL = 0xFFE1, controlL = 0xFFE3, controlR = 0xFFE4;
inline constexpr std::uint32_t altL = 0xFFE9, superL = 0xFFEB, superR = 0xFFEC;
inline constexpr std::uint32_t euroSign = 0x20AC;
// Characters without a keysym of their own travel as this plus the code point.
inline constexpr std::uint32_t unicodeOffset = 0x01000000;
}  // namespace keysym

// The two key tables and their lookups: virtual keys with a fixed meaning
// (editing, navigation, function, modifier and keypad keys) to keysyms, and
// characters to keysyms, through the X11 keysym-to-Unicode correspondence
// where a character has a legacy keysym.
class WinKeyMap {
public:
    virtual ~WinKeyMap() = default;

    // The keysym of the first table row whose virtual key equals the low
    // byte of the code; nothing for keys that produce characters.
    static std::optional<std::uint32_t> virtualKeyToKeysym(std::uint32_t virtualKey);
    // Always a keysym: Latin-1 and the currency block as themselves, a
    // legacy keysym where the correspondence has one, otherwise the code
    // point plus 0x01000000.
    static std::uint32_t unicodeToKeysym(char16_t unit);
    // The same for a whole code point: characters beyond 16 bits (from a
    // surrogate pair) go as the code point plus 0x01000000.
    static std::uint32_t codePointToKeysym(char32_t codePoint);
    // One of the fourteen spacing characters a dead key stands for.
    static bool isDeadCharacter(char16_t unit);

    // The correspondence (keysym, UTF-16 unit) in ascending keysym order.
    static std::span<const std::pair<std::uint16_t, std::uint16_t>> unicodeKeysymTable();
};

// The characters of one key, as keysyms, after the rules for Control: with
// Control held, a control code the layout made of a letter goes back to the
// letter (capital with Shift), and the other codes below 0x20 to the
// characters 0x40 to 0x5F. Surrogate pairs become one keysym.
std::vector<std::uint32_t> keysymsForCharacters(std::u16string_view units, bool ctrl, bool shift);
