#pragma once

// A tiny built-in 5 x 7 bitmap font for the demo desktop: digits, capitals
// and common punctuation. Lower-case letters are drawn as capitals; any
// other character is drawn as a hollow box.

#include <cstdint>
#include <string_view>

namespace demoagent {

inline constexpr int glyphWidth = 5;
inline constexpr int glyphHeight = 7;
// Horizontal and vertical distance between character cells (at scale 1).
inline constexpr int glyphAdvance = 6;
inline constexpr int lineAdvance = 9;

// The seven rows of a character, bit 4 the leftmost column.
const std::uint8_t* glyphRows(char c);

// Draws text into a 0x00RRGGBB buffer of the given row length (pixels),
// clipped to the clip rectangle. Each font pixel becomes scale x scale
// pixels. Returns the x just after the last character.
struct TextTarget {
    std::uint32_t* pixels;
    int stride;
    int clipX, clipY, clipW, clipH;
};
int drawText(const TextTarget& target, int x, int y, std::string_view text, std::uint32_t colour, int scale = 1);

}  // namespace demoagent
