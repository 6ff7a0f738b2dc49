#pragma once

// The hooks of the update cache inside the FramebufferUpdate loop: the
// begin/end/replay markers and the translation of replayed rectangles.

#include "rfb/RfbClient.h"

#include <cstdint>

struct RectangleHeader {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    std::int32_t encoding = 0;
};

enum class MarkerResult {
    Counted,     // a marker, taken; it counts as one rectangle
    NotCounted,  // a marker, taken; the next header is read without counting
    NotAMarker,  // an ordinary rectangle: decode it
    Failed,      // a marker whose uid could not be read: the connection ends
};

// Begin entry, end entry and replay entry markers.
inline constexpr std::int32_t encodingCacheBegin = static_cast<std::int32_t>(0xFFFFFA01);
inline constexpr std::int32_t encodingCacheEnd = static_cast<std::int32_t>(0xFFFFFA02);
inline constexpr std::int32_t encodingCacheReplay = static_cast<std::int32_t>(0xFFFFFA03);

// Called for every rectangle that is not a standard pseudo-encoding, after
// its bounds check. count is the update's rectangle count, which markers
// may adjust.
MarkerResult handleCacheMarker(RfbClient* client, const RectangleHeader& header, int index, int& count);

// Called for every header read while an entry is being replayed; moves the
// rectangle to where the replay marker put it.
void translateReplayedRectangle(RfbClient* client, RectangleHeader& header, int index, int& count);
