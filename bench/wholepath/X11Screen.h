#pragma once

// The X display as the benchmark sees it: windows by name, their place,
// resizing, the pointer, and the area the X server repaints inside a
// rectangle, counted from the DAMAGE extension.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    std::int64_t area() const { return std::int64_t(width) * height; }
};

class X11Screen {
public:
    X11Screen();  // opens $DISPLAY; throws std::runtime_error when it cannot
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    int width() const;
    int height() const;
    // The first viewable window whose name contains `part`.
    std::optional<std::uint64_t> findWindow(const std::string& part);
    std::vector<std::uint64_t> viewableChildren(std::uint64_t window);
    // Relative to the root window.
    std::optional<ScreenRect> geometry(std::uint64_t window);
    void resize(std::uint64_t window, int width, int height);
    void movePointer(int x, int y);

    // Starts counting the repainted area inside `area` (root coordinates):
    // every drawing request the server reports, clipped to the area.
    void startCounting(const ScreenRect& area);
    // Reads the server's reports so far; returns the pixels repainted since
    // startCounting.
    std::int64_t repaintedPixels();

private:
    void* display = nullptr;  // Display*
    int damageEvent = 0;
    std::uint64_t damage = 0;
    ScreenRect counted;
    std::int64_t repainted = 0;
};
