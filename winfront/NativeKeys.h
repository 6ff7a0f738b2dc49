#pragma once

#include <cstdint>
#include <optional>

// What the X11 keysym of a key event means for the key path: the virtual
// key of a key with a fixed meaning (left and right modifiers kept apart,
// the keypad's navigation keys as the navigation keys they stand for), or
// the spacing character of a dead key.
namespace nativekeys {

std::optional<std::uint32_t> virtualKeyForKeysym(std::uint32_t keysym);
// The dead keysyms of the platform (dead_grave to dead_doubleacute) as the
// characters the key path knows as dead characters; nothing for others.
std::optional<char16_t> deadCharacterForKeysym(std::uint32_t keysym);

}  // namespace nativekeys
