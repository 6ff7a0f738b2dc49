/*
 * Holds one X connection from construction to destruction; each read asks the server afresh and
 * returns a copy that outlives Xlib's buffer.
 */
#include "X11CursorImage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>

X11CursorReader::X11CursorReader() {
    if (!std::getenv("DISPLAY")) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    // Stored before the extension query, so the destructor closes the connection even when XFIXES
    // is missing.
    display = d;
    int eventBase = 0, errorBase = 0;
    haveFixes = XFixesQueryExtension(d, &eventBase, &errorBase) != 0;
}

X11CursorReader::~X11CursorReader() {
    if (display) XCloseDisplay(static_cast<Display*>(display));
}

std::optional<CursorImage> X11CursorReader::current() {
    if (!available()) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(static_cast<Display*>(display));
    if (!image) return std::nullopt;
    CursorImage result;
    result.width = image->width;
    result.height = image->height;
    result.hotX = image->xhot;
    result.hotY = image->yhot;
    // Xlib hands the 32-bit pixels over in longs.
    const std::size_t count = std::size_t(image->width) * image->height;
    result.argb.reserve(count);
    // Where long is 64 bits, a plain memory copy would mix padding into the pixels; the cast keeps
    // the low 32.
    for (std::size_t i = 0; i < count; ++i) result.argb.push_back(static_cast<std::uint32_t>(image->pixels[i]));
    XFree(image);
    return result;
}
