/*
 * Paints a moving photograph over an X display from one background thread. The constructor
 * generates the picture, opens the display and then starts the thread, which makes a window and
 * sends it a shifted part of one larger image at each step. The connection is the thread's while
 * it runs: the destructor raises the stop flag, joins, and closes the connection last.
 */
#include "PanningPhoto.h"

#include "tools/capture/PhotoGenerator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int positions = 8;  // the cycle: no two neighbouring frames share a pixel
constexpr int panX = 12, panY = 5;

// The photograph, generated once per process (it takes about a second).
const Photo& photoFor(int width, int height) {
    // Eight steps of 12 and 5 pixels add 96 and 40, so a 1920x1080 view gets a 2016x1120 photo and
    // the last offset, 84 and 35, still fits inside. The static keeps the first call's size.
    static const Photo photo = generatePhoto(width + positions * panX, height + positions * panY, 7);
    return photo;
}

}  // namespace

PanningPhoto::PanningPhoto(const std::string& name, int w, int h, std::chrono::milliseconds s)
    : width(w), height(h), step(s) {
    photoFor(width, height);
    display = XOpenDisplay(name.c_str());
    if (!display) throw std::runtime_error("cannot open display " + name);
    painter = std::thread(&PanningPhoto::run, this);
}

PanningPhoto::~PanningPhoto() {
    stop = true;
    painter.join();
    XCloseDisplay(static_cast<Display*>(display));
}

void PanningPhoto::run() {
    auto* d = static_cast<Display*>(display);
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height), 0,
                                        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(d, window);
    const Photo& photo = photoFor(width, height);
    // XDestroyImage frees the data: give it a copy.
    auto* data = static_cast<char*>(std::malloc(photo.pixels.size() * 4));
    std::memcpy(data, photo.pixels.data(), photo.pixels.size() * 4);
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, data, unsigned(photo.width),
                                 unsigned(photo.height), 32, 0);
    GC gc = XCreateGC(d, window, 0, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop; ++n) {
        const int at = n % positions;
        XPutImage(d, window, gc, image, at * panX, at * panY, 0, 0, unsigned(width), unsigned(height));
        XSync(d, False);
        // Deadlines add up from a fixed start, so drawing time does not stretch the step.
        next += step;
        std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XDestroyImage(image);
    XDestroyWindow(d, window);
    XSync(d, False);
}
