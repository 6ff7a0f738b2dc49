#pragma once

// The pixels of an X display's screen (kept apart from the test: Xlib's
// macros clash with GoogleTest's names).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The top-left width x height pixels of the display's root window as
// 0x00RRGGBB, rows from the top; nothing when the display cannot be opened.
std::optional<std::vector<std::uint32_t>> grabScreen(const std::string& display, int width, int height);
