#pragma once

// The process's Qt application. This header names no Qt type, so the rest of
// the project builds without Qt's headers.
#include <memory>

// The process's Qt application, created and destroyed on the thread that
// will run the windows. Without a display (no DISPLAY, no WAYLAND_DISPLAY)
// and without an explicit QT_QPA_PLATFORM it runs on Qt's offscreen
// platform, so the same windows exist, are painted and can be grabbed.
// The exit code of a program whose window system cannot start (Qt's fatal
// errors), as for any error at the program's start.
inline constexpr int startFailureExitCode = 574;

class QtApplication {
public:
    // Throws std::runtime_error when the X display named by DISPLAY cannot
    // be opened.
    explicit QtApplication(const char* programName);
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    // Whether the windows live on the offscreen platform.
    bool offscreen() const;
    // Chooses the offscreen platform when there is no display; returns
    // whether it did. Must run before the application object is built.
    static bool chooseOffscreenWithoutDisplay();

private:
    struct State;
    std::unique_ptr<State> state;
};
