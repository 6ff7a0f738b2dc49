#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The player's clock on the screen, in the window's title and on its
// playback bar: the times as text and the timeline's arithmetic.

// How often the title and the bar show the playback's progress anew.
inline constexpr std::chrono::milliseconds playbackClockInterval{250};

// "m:ss", or "h:mm:ss" from an hour on; a negative time shows as 0:00.
std::string clockText(std::int64_t ms);
// "0:12 / 1:05".
std::string elapsedOfTotal(std::int64_t elapsedMs, std::int64_t totalMs);

// A timeline `length` pixels long: pixel 0 is the start of the recording and
// pixel length - 1 its end. The moment at a pixel (clamped to the line), and
// the pixel of a moment (clamped to the recording); 0 when either is empty.
std::int64_t timelineMoment(int pixel, int length, std::int64_t totalMs);
int timelinePixel(std::int64_t ms, std::int64_t totalMs, int length);
