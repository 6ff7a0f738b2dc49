#pragma once

// Drawing helpers for the capture scenes (op_desktop_scene): windows without
// a window manager, pictures uploaded as pixmaps, anti-aliased text, and a
// pane of text lines that scrolls the way terminals and editors scroll (the
// lines already shown are copied, only the new ones drawn).

#include "tools/capture/PhotoGenerator.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

std::uint32_t rgb(int r, int g, int b);

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// A piece of a line of text in one colour.
struct Span {
    std::string text;
    std::uint32_t colour;
};
using Line = std::vector<Span>;

class SceneKit {
public:
    SceneKit();  // throws std::runtime_error without a display or fonts
    ~SceneKit();
    SceneKit(const SceneKit&) = delete;
    SceneKit& operator=(const SceneKit&) = delete;

    Display* display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // A mapped top-level window the X server places as given (no window
    // manager); the background pixmap, when given, repaints exposed parts.
    Window makeWindow(const Rect& r, std::uint32_t background, Pixmap backgroundPixmap = None);
    Pixmap makePixmap(int w, int h);
    Pixmap upload(const Photo& photo);

    void fill(Drawable d, const Rect& r, std::uint32_t colour);
    void copy(Drawable from, Drawable to, const Rect& source, int toX, int toY);
    // Draws text with its baseline at y; returns the x after it.
    int text(Drawable d, XftFont* font, int x, int y, const std::string& text, std::uint32_t colour);
    // A title bar across the top of a window-sized drawable.
    void titleBar(Drawable d, int w, const std::string& title, bool active);

    XftFont* mono() const { return mono_; }
    XftFont* sans() const { return sans_; }
    int monoLineHeight() const { return mono_->ascent + mono_->descent + 1; }
    static constexpr int titleHeight = 30;

    void sync() { XSync(display_, False); }
    // Repaints from the window background what a scroll could not copy
    // because another window covered the source (GraphicsExpose), and drops
    // the other events.
    void repairExposures();

private:
    XftDraw* drawFor(Drawable d);
    const XftColor& colourFor(std::uint32_t colour);

    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    Colormap colormap_ = 0;
    int depth_ = 0;
    int width_ = 0, height_ = 0;
    GC gc_ = nullptr;
    XftFont* mono_ = nullptr;
    XftFont* sans_ = nullptr;
    std::map<Drawable, XftDraw*> draws_;
    std::map<std::uint32_t, XftColor> colours_;
};

// Lines of text in a rectangle of one or more drawables (a window, and the
// pixmap that repaints it when uncovered), with an optional line-number
// gutter. Scrolling copies the rows still shown and draws only the new ones.
class TextPane {
public:
    using Source = std::function<Line(int lineNumber)>;

    TextPane(SceneKit& kit, std::vector<Drawable> targets, Rect area, Source source, std::uint32_t background,
             bool lineNumbers);

    int rows() const { return rows_; }
    int firstLine() const { return first_; }
    // Draws every row, starting at the given line (a page jump).
    void showFrom(int lineNumber);
    void scroll(int lines);

private:
    void drawRow(int row);

    SceneKit& kit_;
    std::vector<Drawable> targets_;
    Rect area_;
    Source source_;
    std::uint32_t background_;
    int gutter_ = 0;
    int lineHeight_ = 0;
    int rows_ = 0;
    int first_ = 0;
};

// Pseudo source code, coloured as an editor colours it.
Line codeLine(int n);
// A service's log, coloured by level.
Line logLine(int n);
