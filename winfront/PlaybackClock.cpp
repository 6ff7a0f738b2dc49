#include "winfront/PlaybackClock.h"

#include <algorithm>
#include <cstdio>

std::string clockText(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string elapsedOfTotal(std::int64_t elapsedMs, std::int64_t totalMs) {
    return clockText(elapsedMs) + " / " + clockText(totalMs);
}

// Rounded to the nearest, so that a position and its moment map back onto
// each other.
std::int64_t timelineMoment(int pixel, int length, std::int64_t totalMs) {
    if (length < 2 || totalMs <= 0) return 0;
    const std::int64_t last = length - 1;
    const std::int64_t clamped = std::clamp<std::int64_t>(pixel, 0, last);
    return (clamped * totalMs + last / 2) / last;
}

int timelinePixel(std::int64_t ms, std::int64_t totalMs, int length) {
    if (length < 2 || totalMs <= 0) return 0;
    const std::int64_t last = length - 1;
    const std::int64_t clamped = std::clamp<std::int64_t>(ms, 0, totalMs);
    return static_cast<int>((clamped * last + totalMs / 2) / totalMs);
}
