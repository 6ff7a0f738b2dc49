#include "X11Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::string windowName(Display* d, Window w) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(d, w, &name) && name) {
        result = name;
        XFree(name);
    }
    return result;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

std::vector<Window> children(Display* d, Window w) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (!XQueryTree(d, w, &root, &parent, &list, &count)) return result;
    result.assign(list, list + count);
    if (list) XFree(list);
    return result;
}

}  // namespace

X11Screen::X11Screen() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the X display (run under xvfb-run, see run-wholepath.sh)");
    display = d;
    int errorBase = 0;
    if (!XDamageQueryExtension(d, &damageEvent, &errorBase))
        throw std::runtime_error("the X server has no DAMAGE extension");
}

X11Screen::~X11Screen() {
    if (damage) XDamageDestroy(dpy(display), damage);
    XCloseDisplay(dpy(display));
}

int X11Screen::width() const { return DisplayWidth(dpy(display), DefaultScreen(dpy(display))); }
int X11Screen::height() const { return DisplayHeight(dpy(display), DefaultScreen(dpy(display))); }

std::optional<std::uint64_t> X11Screen::findWindow(const std::string& part) {
    Display* d = dpy(display);
    std::vector<Window> pending{DefaultRootWindow(d)};
    while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        if (windowName(d, w).find(part) != std::string::npos && viewable(d, w)) return w;
        for (Window child : children(d, w)) pending.push_back(child);
    }
    return std::nullopt;
}

std::vector<std::uint64_t> X11Screen::viewableChildren(std::uint64_t window) {
    std::vector<std::uint64_t> result;
    for (Window child : children(dpy(display), window))
        if (viewable(dpy(display), child)) result.push_back(child);
    return result;
}

std::optional<ScreenRect> X11Screen::geometry(std::uint64_t window) {
    Display* d = dpy(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
    ScreenRect r;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &r.x, &r.y, &child);
    r.width = attributes.width;
    r.height = attributes.height;
    return r;
}

void X11Screen::resize(std::uint64_t window, int width, int height) {
    XResizeWindow(dpy(display), window, unsigned(width), unsigned(height));
    XFlush(dpy(display));
}

void X11Screen::movePointer(int x, int y) {
    Display* d = dpy(display);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XFlush(d);
}

void X11Screen::startCounting(const ScreenRect& area) {
    Display* d = dpy(display);
    if (damage) XDamageDestroy(d, damage);
    // Drawing into any window shows up as damage of the root window, so one
    // object sees what every program paints.
    damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles);
    XSync(d, False);
    while (XPending(d)) {
        XEvent ignored;
        XNextEvent(d, &ignored);
    }
    counted = area;
    repainted = 0;
}

std::int64_t X11Screen::repaintedPixels() {
    Display* d = dpy(display);
    XSync(d, False);
    while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != damageEvent + XDamageNotify) continue;
        XDamageNotifyEvent notify;
        std::memcpy(&notify, &event, sizeof notify);
        const int x0 = std::max<int>(notify.area.x, counted.x), y0 = std::max<int>(notify.area.y, counted.y);
        const int x1 = std::min<int>(notify.area.x + notify.area.width, counted.x + counted.width);
        const int y1 = std::min<int>(notify.area.y + notify.area.height, counted.y + counted.height);
        if (x1 > x0 && y1 > y0) repainted += std::int64_t(x1 - x0) * (y1 - y0);
    }
    // The server's own record of the damage is not needed: empty it so it
    // does not grow.
    XDamageSubtract(d, damage, None, None);
    return repainted;
}
