#pragma once

// The area the X server repaints inside a rectangle, counted from the DAMAGE
// extension over a connection of its own (its events are the only ones read
// there).
#include "X11Desktop.h"

#include <cstdint>

class RepaintCounter {
public:
    RepaintCounter();  // opens $DISPLAY; throws std::runtime_error when it cannot
    ~RepaintCounter();
    RepaintCounter(const RepaintCounter&) = delete;
    RepaintCounter& operator=(const RepaintCounter&) = delete;

    // Starts counting the repainted area inside `area` (root coordinates):
    // every drawing request the server reports, clipped to the area.
    void startCounting(const X11Geometry& area);
    // Reads the server's reports so far; returns the pixels repainted since
    // startCounting.
    std::int64_t repaintedPixels();

private:
    void* display = nullptr;  // Display*
    int damageEvent = 0;
    std::uint64_t damage = 0;
    X11Geometry counted;
    std::int64_t repainted = 0;
};
