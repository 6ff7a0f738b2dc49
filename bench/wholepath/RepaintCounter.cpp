#include "RepaintCounter.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

RepaintCounter::RepaintCounter() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the X display (run under xvfb-run, see run-wholepath.sh)");
    display = d;
    int errorBase = 0;
    if (!XDamageQueryExtension(d, &damageEvent, &errorBase))
        throw std::runtime_error("the X server has no DAMAGE extension");
}

RepaintCounter::~RepaintCounter() {
    if (damage) XDamageDestroy(dpy(display), damage);
    XCloseDisplay(dpy(display));
}

void RepaintCounter::startCounting(const X11Geometry& area) {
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

std::int64_t RepaintCounter::repaintedPixels() {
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
