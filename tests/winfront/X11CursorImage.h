#pragma once

// The pointer image the X server shows now, read through the XFIXES
// extension: what the user sees, whatever the program that set it.
#include <cstdint>
#include <optional>
#include <vector>

struct CursorImage {
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;
    std::vector<std::uint32_t> argb;  // premultiplied 0xAARRGGBB, rows from the top
};

class X11CursorReader {
public:
    // Opens $DISPLAY; available() tells whether it and XFIXES are there.
    X11CursorReader();
    ~X11CursorReader();
    X11CursorReader(const X11CursorReader&) = delete;
    X11CursorReader& operator=(const X11CursorReader&) = delete;

    bool available() const { return display != nullptr && haveFixes; }
    std::optional<CursorImage> current();

private:
    void* display = nullptr;  // Display*
    bool haveFixes = false;
};
