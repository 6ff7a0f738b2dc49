// A small, deterministic desktop for capturing real RFB servers: a
// photo-like background, a terminal-like window of text that scrolls, and a
// window that moves across the screen. It animates for a given number of
// steps and then stays still until it is killed, so that the last update of
// a capture shows a known, unchanging screen.
//
//   op_desktop_scene <steps> <milliseconds per step>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned long rgb(int r, int g, int b) { return static_cast<unsigned long>((r << 16) | (g << 8) | b); }

// Smooth colour fields with some grain, like a photograph.
XImage* photo(Display* display, int screen, int w, int h) {
    auto* data = static_cast<char*>(std::malloc(std::size_t(w) * std::size_t(h) * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0, data, unsigned(w), unsigned(h), 32, 0);
    unsigned seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = int((seed >> 16) % 5) - 2;
            const double fx = double(x) / w, fy = double(y) / h;
            const int r = int(127 + 100 * std::sin(fx * 5.1 + fy * 2.3)) + grain;
            const int g = int(120 + 90 * std::cos(fy * 4.2 - fx * 1.7)) + grain;
            const int b = int(110 + 80 * std::sin((fx + fy) * 3.3)) + grain;
            XPutPixel(image, x, y, rgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255)));
        }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 20;
    const int stepMs = argc > 2 ? std::atoi(argv[2]) : 100;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb(0, 0, 0);
    auto makeWindow = [&](int x, int y, int w, int h) {
        const Window window = XCreateWindow(display, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display, window);
        return window;
    };
    attributes.background_pixel = rgb(40, 110, 120);
    makeWindow(0, 0, width, height);
    attributes.background_pixel = rgb(0, 0, 0);
    const int photoW = width * 2 / 5, photoH = height * 2 / 5;
    const Window picture = makeWindow(width - photoW - 6, height - photoH - 6, photoW, photoH);
    const int termW = width / 2, termH = height / 2;
    const Window terminal = makeWindow(8, 8, termW, termH);
    const int boxW = width / 5, boxH = height / 6;
    const Window box = makeWindow(width / 2, height / 2, boxW, boxH);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    GC gc = XCreateGC(display, root, 0, nullptr);
    XImage* image = photo(display, screen, photoW, photoH);
    XPutImage(display, picture, gc, image, 0, 0, 0, 0, unsigned(photoW), unsigned(photoH));

    XFontStruct* font = XLoadQueryFont(display, "fixed");
    if (font) XSetFont(display, gc, font->fid);
    const int lineHeight = font ? font->ascent + font->descent : 13;
    auto drawLine = [&](int row, int n) {
        const std::string text = "$ build step " + std::to_string(n) + ": compiling module_" + std::to_string(n * 7 % 23) + ".cpp";
        XSetForeground(display, gc, rgb(20, 20, 24));
        XFillRectangle(display, terminal, gc, 0, row * lineHeight, unsigned(termW), unsigned(lineHeight));
        XSetForeground(display, gc, n % 5 == 0 ? rgb(255, 80, 80) : rgb(200, 230, 200));
        XDrawString(display, terminal, gc, 4, row * lineHeight + (font ? font->ascent : 10), text.c_str(), int(text.size()));
    };
    const int rows = termH / lineHeight;
    XSetForeground(display, gc, rgb(20, 20, 24));
    XFillRectangle(display, terminal, gc, 0, 0, unsigned(termW), unsigned(termH));
    for (int r = 0; r < rows; ++r) drawLine(r, r);

    auto drawBox = [&](int n) {
        XSetForeground(display, gc, rgb(240, 240, 250));
        XFillRectangle(display, box, gc, 0, 0, unsigned(boxW), unsigned(boxH));
        XSetForeground(display, gc, rgb(30, 60, 160));
        XFillRectangle(display, box, gc, 0, 0, unsigned(boxW), 10);
        XSetForeground(display, gc, rgb(0, 0, 0));
        const std::string label = "clock " + std::to_string(n);
        XDrawString(display, box, gc, 6, 26, label.c_str(), int(label.size()));
    };
    drawBox(0);
    XSync(display, False);

    for (int step = 1; step <= steps; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        // Scroll the terminal by one line and write a new one.
        XCopyArea(display, terminal, terminal, gc, 0, lineHeight, unsigned(termW), unsigned((rows - 1) * lineHeight), 0, 0);
        drawLine(rows - 1, rows + step);
        // Move the box along a diagonal path and bounce.
        const int x = (step * 11) % (width - boxW), y = height / 3 + (step * 7) % (height / 2);
        XMoveWindow(display, box, x, y);
        drawBox(step);
        XSync(display, False);
    }
    std::fprintf(stdout, "still\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
