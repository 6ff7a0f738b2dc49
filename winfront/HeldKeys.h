#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

// The keys still down on the agent, by key code, each with the keysyms its
// press sent: a key's release sends those same keysyms whatever the layout
// or the modifiers say by then, and every key still down can be let go at
// once (focus lost, menu open, window closed). Only records; the caller
// sends.
class HeldKeys {
public:
    // Remembers what a key's press sent, in place of what it sent before;
    // a press that sent nothing leaves the record as it is.
    void pressed(std::uint32_t keyCode, std::vector<std::uint32_t> keysyms);
    // What the key's press sent; empty when the key is not down.
    std::span<const std::uint32_t> keysymsOf(std::uint32_t keyCode) const;
    // Forgets the key and returns what its release sends: its press's
    // keysyms in reverse order (empty when it is not down).
    std::vector<std::uint32_t> release(std::uint32_t keyCode);
    // Forgets every key and returns what their releases send, key by key in
    // the order of their key codes.
    std::vector<std::uint32_t> releaseAll();

private:
    std::map<std::uint32_t, std::vector<std::uint32_t>> keys;
};
