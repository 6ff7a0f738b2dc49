#pragma once

#include <cstddef>
#include <cstdint>

// Bounds on the lengths the agent announces, checked before anything is
// allocated. A desktop name or a failure reason is a line of text; clipboard
// and chat texts get room for large pastes.
inline constexpr std::uint32_t maxDesktopNameLength = 64 * 1024;
inline constexpr std::uint32_t maxReasonLength = 64 * 1024;
inline constexpr std::uint32_t maxCutTextLength = 64 * 1024 * 1024;

// Reads and drops n bytes in pieces of the scratch area's size.
struct RfbClient;
bool discardBytes(RfbClient* client, std::uint64_t n);
