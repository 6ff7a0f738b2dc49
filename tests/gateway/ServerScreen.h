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

// A window on the display that holds the keyboard focus and collects the
// text typed into it.
class TypedTextWindow {
public:
    explicit TypedTextWindow(const std::string& display);
    ~TypedTextWindow();
    TypedTextWindow(const TypedTextWindow&) = delete;
    TypedTextWindow& operator=(const TypedTextWindow&) = delete;

    bool open() const { return display != nullptr; }
    // Everything typed so far.
    std::string text();

private:
    void* display = nullptr;  // Display*
    unsigned long window = 0;
    std::string typed;
};
