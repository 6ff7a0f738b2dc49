/*
 * Looks at an X display as a client of its own, to read back what is on the screen and which text
 * arrives as key presses. Each grab opens and closes its own connection, while a text window keeps
 * one from construction to destruction and gathers its events when asked for the text.
 */
#include "ServerScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::optional<std::vector<std::uint32_t>> grabScreen(const std::string& name, int width, int height) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return std::nullopt;
    // The rectangle must lie within the root window: otherwise the server answers BadMatch, and
    // Xlib's default error handler exits the program.
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    std::optional<std::vector<std::uint32_t>> pixels;
    if (image) {
        pixels.emplace();
        pixels->reserve(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixels->push_back(std::uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

TypedTextWindow::TypedTextWindow(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    display = d;
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d, window, KeyPressMask | StructureNotifyMask);
    XMapRaised(d, window);
    // Focus can only go to a viewable window, so the mapping is awaited first.
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
}

TypedTextWindow::~TypedTextWindow() {
    if (display) XCloseDisplay(static_cast<Display*>(display));
}

std::string TypedTextWindow::text() {
    auto* d = static_cast<Display*>(display);
    if (!d) return {};
    // XPending keeps this from blocking when no event is waiting.
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress) continue;
        char buffer[16];
        KeySym keysym;
        const int n = XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
        typed.append(buffer, std::size_t(n > 0 ? n : 0));
    }
    return typed;
}
