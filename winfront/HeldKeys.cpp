#include "winfront/HeldKeys.h"

void HeldKeys::pressed(std::uint32_t keyCode, std::vector<std::uint32_t> keysyms) {
    if (!keysyms.empty()) keys[keyCode] = std::move(keysyms);
}

std::span<const std::uint32_t> HeldKeys::keysymsOf(std::uint32_t keyCode) const {
    const auto held = keys.find(keyCode);
    if (held == keys.end()) return {};
    return held->second;
}

std::vector<std::uint32_t> HeldKeys::release(std::uint32_t keyCode) {
    const auto held = keys.find(keyCode);
    if (held == keys.end()) return {};
    std::vector<std::uint32_t> keysyms(held->second.rbegin(), held->second.rend());
    keys.erase(held);
    return keysyms;
}

std::vector<std::uint32_t> HeldKeys::releaseAll() {
    std::vector<std::uint32_t> keysyms;
    for (const auto& [keyCode, pressed] : keys) keysyms.insert(keysyms.end(), pressed.rbegin(), pressed.rend());
    keys.clear();
    return keysyms;
}
