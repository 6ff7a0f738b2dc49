/*
 * Finds, inspects and drives windows on an X display for GUI tests. The name searches all end in
 * findWindowsWhere, which walks the window tree from the root. Other programs change that tree at
 * the same time, so lookups report a missing window as an empty result, and waitUntil polls for
 * states that take time to appear. The other methods of X11Desktop, apart from waitUntil, need the
 * display that the constructor opened.
 */
#include "X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Windows of other programs come and go while the tree is walked; a request
// about one that has just gone fails, which is no reason to end the test
// (Xlib's default handler would exit the process).
int ignoreVanishedWindow(Display*, XErrorEvent*) { return 0; }

// IsViewable means that the window and all its ancestors are mapped; a mapped window inside a
// hidden one does not count.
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
    // Xlib allocates the list, and leaves it null for a window without children.
    if (list) XFree(list);
    return result;
}

std::string windowName(Display* d, Window w) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(d, w, &name) && name) {
        result = name;
        XFree(name);
    }
    return result;
}

// Returns res_name, the instance name, not res_class. Both strings are allocated by Xlib and have
// to be freed, even the unused one.
std::string windowClass(Display* d, Window w) {
    XClassHint hint{};
    std::string result;
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) result = hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return result;
}

}  // namespace

X11Desktop::X11Desktop() {
    if (std::getenv("DISPLAY")) display = XOpenDisplay(nullptr);
    // The handler applies to the whole process, not just to this display.
    if (display) XSetErrorHandler(ignoreVanishedWindow);
}

X11Desktop::~X11Desktop() {
    if (display) XCloseDisplay(dpy(display));
}

int X11Desktop::width() const { return DisplayWidth(dpy(display), DefaultScreen(dpy(display))); }
int X11Desktop::height() const { return DisplayHeight(dpy(display), DefaultScreen(dpy(display))); }

std::optional<std::uint64_t> X11Desktop::findWindow(const std::string& name) {
    return findWindowWhere([&](const std::string& windowName) { return windowName == name; });
}

std::optional<std::uint64_t> X11Desktop::findWindowContaining(const std::string& part) {
    return findWindowWhere([&](const std::string& windowName) { return windowName.find(part) != std::string::npos; });
}

std::optional<std::uint64_t> X11Desktop::findWindowWhere(const std::function<bool(const std::string&)>& nameMatches) {
    const auto found = findWindowsWhere(nameMatches, 1);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<std::uint64_t> X11Desktop::findWindows(const std::string& name) {
    return findWindowsWhere([&](const std::string& windowName) { return windowName == name; },
                            std::numeric_limits<std::size_t>::max());
}

// Walks depth first with pending as a stack. XQueryTree lists siblings from bottom to top and the
// last one is popped first, so windows higher in the stacking order are found earlier. The walk
// ends once limit matches are found.
std::vector<std::uint64_t> X11Desktop::findWindowsWhere(const std::function<bool(const std::string&)>& nameMatches,
                                                        std::size_t limit) {
    Display* d = dpy(display);
    std::vector<std::uint64_t> found;
    std::vector<Window> pending{DefaultRootWindow(d)};
    while (!pending.empty() && found.size() < limit) {
        const Window w = pending.back();
        pending.pop_back();
        // The name is tested first, which saves the attribute request for windows that do not
        // match.
        if (nameMatches(windowName(d, w)) && viewable(d, w)) found.push_back(w);
        for (Window child : children(d, w)) pending.push_back(child);
    }
    return found;
}

std::vector<std::uint64_t> X11Desktop::viewableChildren(std::uint64_t window) {
    std::vector<std::uint64_t> result;
    for (Window child : children(dpy(display), window))
        if (viewable(dpy(display), child)) result.push_back(child);
    return result;
}

std::optional<X11Desktop::WindowWithChild> X11Desktop::findWindowWithChild(const std::string& name) {
    // Several windows can share the name; the first with a viewable child wins, together with its
    // lowest such child in the stacking order.
    for (const std::uint64_t window : findWindows(name)) {
        const auto children = viewableChildren(window);
        if (!children.empty()) return WindowWithChild{window, children.front()};
    }
    return std::nullopt;
}

std::optional<X11Desktop::WindowWithChild> X11Desktop::waitForWindowWithChild(const std::string& name,
                                                                             std::chrono::milliseconds timeout) {
    std::optional<WindowWithChild> found;
    // The condition stores each attempt in found, so after a time-out it holds the empty result of
    // the last one.
    waitUntil([&] { return (found = findWindowWithChild(name)).has_value(); }, timeout);
    return found;
}

std::optional<X11Geometry> X11Desktop::geometry(std::uint64_t window) {
    Display* d = dpy(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
    X11Geometry g;
    Window child = 0;
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame. Translating the window's own origin to the root gives its place on the screen.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = attributes.width;
    g.height = attributes.height;
    return g;
}

std::vector<std::uint32_t> X11Desktop::grab(std::uint64_t window, int& width, int& height) {
    // Set first, so that each failing return leaves both sizes 0 along with the empty vector.
    width = height = 0;
    const auto g = geometry(window);
    if (!g) return {};
    // From the root window: what the screen shows there, children included.
    // Only a window wholly on the screen can be read.
    Display* d = dpy(display);
    const int screen = DefaultScreen(d);
    // XGetImage fails for an area that leaves the screen. On a screen 1280 wide, a window at 1000
    // with width 300 would end at 1300 and is refused.
    if (g->x < 0 || g->y < 0 || g->width <= 0 || g->height <= 0 || g->x + g->width > DisplayWidth(d, screen) ||
        g->y + g->height > DisplayHeight(d, screen))
        return {};
    XImage* image = XGetImage(d, DefaultRootWindow(d), g->x, g->y, static_cast<unsigned>(g->width),
                              static_cast<unsigned>(g->height), AllPlanes, ZPixmap);
    if (!image) return {};
    width = g->width;
    height = g->height;
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    // Row by row, so the pixel at (x, y) lands at index y * width + x. The mask keeps the low 24
    // bits.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

bool X11Desktop::popupMenuShowing(const std::string& program) {
    // A menu is a window of the program that bypasses the window manager.
    Display* d = dpy(display);
    // Looking at the root's direct children is enough, as a window manager does not put
    // override-redirect windows into a frame.
    for (Window w : children(d, DefaultRootWindow(d))) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable &&
            attributes.override_redirect && windowClass(d, w) == program)
            return true;
    }
    return false;
}

// Sends the message a window manager sends when the user clicks the close button. The program
// decides what to do with it, so the window may still exist afterwards; destroyWindow removes it
// without asking.
void X11Desktop::requestClose(std::uint64_t window) {
    Display* d = dpy(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

void X11Desktop::destroyWindow(std::uint64_t window) {
    XDestroyWindow(dpy(display), window);
    // Waits until the server has carried out the request, while XFlush elsewhere only sends it
    // off.
    XSync(dpy(display), False);
}

bool X11Desktop::keyboardGrabbedElsewhere() {
    Display* d = dpy(display);
    // There is no request that just asks, so this tries to take the grab and gives it back at once
    // if that works. Failures other than AlreadyGrabbed return false.
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return result == AlreadyGrabbed;
}

std::uint64_t X11Desktop::createHostWindow(int width, int height) {
    Display* d = dpy(display);
    const int screen = DefaultScreen(d);
    const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                         WhitePixel(d, screen));
    XStoreName(d, w, "host application");
    XMapWindow(d, w);
    XSync(d, False);
    // The window lasts until destroyWindow or until the display is closed.
    return w;
}

// Returns before the new size is in effect; a test that depends on it has to wait, for example
// with waitUntil.
void X11Desktop::resize(std::uint64_t window, int width, int height) {
    XResizeWindow(dpy(display), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(dpy(display));
}

void X11Desktop::movePointer(int x, int y) {
    Display* d = dpy(display);
    // With the root as destination and no source window, x and y are absolute screen coordinates
    // and the move is unconditional.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XFlush(d);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// is called again about every 50 ms and must bear repetition.
bool X11Desktop::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool haveXdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

// The shell parses the arguments, so the caller must quote spaces and special characters. A
// non-zero exit status gives false.
bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }
