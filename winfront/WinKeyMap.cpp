#include "winfront/WinKeyMap.h"

#include <algorithm>
#include <array>

namespace {

struct KeyRow {
    std::uint8_t virtualKey;
    std::uint32_t keysym;
};

// Searched in order; the generic modifier codes come before their
// left-hand forms and map to the left-hand keysyms.
constexpr KeyRow fixedKeys[] = {
    {vk::back, 0xFF08},        {vk::tab, 0xFF09},          {vk::clear, 0xFF0B},       {vk::returnKey, 0xFF0D},
    {vk::pause, 0xFF13},       {vk::scroll, 0xFF14},       {vk::escape, 0xFF1B},      {vk::deleteKey, 0xFFFF},
    {vk::shift, 0xFFE1},       {vk::leftShift, 0xFFE1},    {vk::rightShift, 0xFFE2},  {vk::control, 0xFFE3},
    {vk::leftControl, 0xFFE3}, {vk::rightControl, 0xFFE4}, {vk::menu, 0xFFE9},        {vk::leftMenu, 0xFFE9},
    {vk::rightMenu, 0xFFEA},   {vk::capital, 0xFFE5},      {vk::leftWindows, 0xFFEB}, {vk::rightWindows, 0xFFEC},
    {vk::apps, 0xFF67},        {vk::home, 0xFF50},         {vk::left, 0xFF51},        {vk::up, 0xFF52},
    {vk::right, 0xFF53},       {vk::down, 0xFF54},         {vk::prior, 0xFF55},       {vk::next, 0xFF56},
    {vk::end, 0xFF57},         {vk::select, 0xFF60},       {vk::snapshot, 0xFF61},    {vk::execute, 0xFF62},
    {vk::insert, 0xFF63},      {vk::help, 0xFF6A},         {vk::cancel, 0xFF6B},      {vk::numLock, 0xFF7F},
};

// The keysym-to-Unicode correspondence, generated from keysymdef.h by
// keysyms/generate_keysym_table.py.
constexpr std::pair<std::uint16_t, std::uint16_t> unicodeKeysyms[] = {
#include "winfront/keysyms/KeysymUnicodeTable.inc"
};

constexpr char16_t deadCharacters[] = {0x0022, 0x0027, 0x005E, 0x0060, 0x007E, 0x00A8, 0x00B0,
                                       0x00B4, 0x00B8, 0x02C7, 0x02D8, 0x02D9, 0x02DB, 0x02DD};

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::optional<std::uint32_t> WinKeyMap::virtualKeyToKeysym(std::uint32_t virtualKey) {
    const auto code = static_cast<std::uint8_t>(virtualKey & 0xFF);
    for (const KeyRow& row : fixedKeys)
        if (row.virtualKey == code) return row.keysym;
    // Ranges of consecutive codes and keysyms.
    if (code >= vk::f1 && code <= vk::f24) return 0xFFBE + (code - vk::f1);
    if (code >= vk::multiply && code <= vk::divide) return 0xFFAA + (code - vk::multiply);
    if (code >= vk::numpad0 && code <= vk::numpad0 + 9) return 0xFFB0 + (code - vk::numpad0);
    return std::nullopt;
}

std::uint32_t WinKeyMap::unicodeToKeysym(char16_t u) {
    if ((u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0xFF) || (u >= 0x20A0 && u <= 0x20AC)) return u;
    for (const auto& [keysym, unit] : unicodeKeysyms)
        if (unit == u) return keysym;
    return keysym::unicodeOffset + u;
}

std::uint32_t WinKeyMap::codePointToKeysym(char32_t codePoint) {
    if (codePoint <= 0xFFFF) return unicodeToKeysym(static_cast<char16_t>(codePoint));
    return keysym::unicodeOffset + static_cast<std::uint32_t>(codePoint);
}

bool WinKeyMap::isDeadCharacter(char16_t unit) {
    return std::find(std::begin(deadCharacters), std::end(deadCharacters), unit) != std::end(deadCharacters);
}

std::span<const std::pair<std::uint16_t, std::uint16_t>> WinKeyMap::unicodeKeysymTable() {
    return unicodeKeysyms;
}

// Control codes go back to printable characters whether or not Alt is held
// too: on this desktop Alt never makes characters (AltGr is a key of its
// own), so Ctrl+Alt+T has to reach the agent as Control, Alt and 't'.
std::vector<std::uint32_t> keysymsForCharacters(std::u16string_view units, bool ctrl, bool shift) {
    std::vector<std::uint32_t> keysyms;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            const char32_t codePoint = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
            keysyms.push_back(WinKeyMap::codePointToKeysym(codePoint));
            ++i;
            continue;
        }
        if (ctrl && u < 0x20) u = static_cast<char16_t>(u >= 1 && u <= 26 && !shift ? u + 0x60 : u + 0x40);
        keysyms.push_back(WinKeyMap::unicodeToKeysym(u));
    }
    return keysyms;
}
