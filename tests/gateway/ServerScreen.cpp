#include "ServerScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::optional<std::vector<std::uint32_t>> grabScreen(const std::string& name, int width, int height) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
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
