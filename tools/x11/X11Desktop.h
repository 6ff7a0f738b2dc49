#pragma once

// What a test or a benchmark sees of an X display: windows by name, their
// geometry and pixels, the window manager's close request, and input through
// the pointer and xdotool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct X11Geometry {
    int x = 0, y = 0;  // relative to the root window
    int width = 0, height = 0;
    std::int64_t area() const { return std::int64_t(width) * height; }
};

class X11Desktop {
public:
    // Opens $DISPLAY; connected() tells whether that worked.
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool connected() const { return display != nullptr; }
    // The size of the default screen.
    int width() const;
    int height() const;

    // The first viewable window whose name is `name`, searched through the
    // whole tree (a window manager's frames included).
    std::optional<std::uint64_t> findWindow(const std::string& name);
    // The same for the first whose name contains `part`.
    std::optional<std::uint64_t> findWindowContaining(const std::string& part);
    // Every viewable window of that exact name.
    std::vector<std::uint64_t> findWindows(const std::string& name);
    // The viewable children of a window.
    std::vector<std::uint64_t> viewableChildren(std::uint64_t window);
    // The first viewable window of that name with a viewable child, and that
    // child. A toolkit may show a window of the same name for a moment, or
    // make its window again, before the one that holds its content.
    struct WindowWithChild {
        std::uint64_t window = 0;
        std::uint64_t child = 0;
    };
    std::optional<WindowWithChild> findWindowWithChild(const std::string& name);
    // The same, waiting up to timeout for one to appear.
    std::optional<WindowWithChild> waitForWindowWithChild(const std::string& name, std::chrono::milliseconds timeout);
    std::optional<X11Geometry> geometry(std::uint64_t window);
    // The window's pixels as 0x00RRGGBB, rows from the top.
    std::vector<std::uint32_t> grab(std::uint64_t window, int& width, int& height);
    // Whether a pop-up window of the program is showing (X class name).
    bool popupMenuShowing(const std::string& program);
    // Asks the window to close, as a window manager's close button does.
    void requestClose(std::uint64_t window);
    // Destroys a window of another client, without asking.
    void destroyWindow(std::uint64_t window);
    // Whether another client holds the keyboard grab (a grab of our own
    // fails; one that succeeds is released at once).
    bool keyboardGrabbedElsewhere();
    // A plain top-level window standing in for a controlling application's.
    std::uint64_t createHostWindow(int width, int height);
    void resize(std::uint64_t window, int width, int height);
    void movePointer(int x, int y);

    // Polls until the condition holds or the time is up.
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

private:
    std::optional<std::uint64_t> findWindowWhere(const std::function<bool(const std::string&)>& nameMatches);
    // Walks the whole window tree; at most `limit` viewable matches.
    std::vector<std::uint64_t> findWindowsWhere(const std::function<bool(const std::string&)>& nameMatches,
                                                std::size_t limit);

    void* display = nullptr;  // Display*
};

// Runs xdotool with the arguments; false when it failed or is missing.
bool xdotool(const std::string& arguments);
bool haveXdotool();
