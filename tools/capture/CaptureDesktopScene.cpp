// A deterministic desktop for capturing real RFB servers. It animates for a
// given number of steps and then stays still until it is killed, so that the
// last update of a capture shows a known, unchanging screen. Scenes:
//
//   small  (default) a photo-like picture, a terminal of text that scrolls and
//          a box that moves; made for the small test captures.
//   edges  the shapes of change that real desktops make and tile grids cut:
//          one-row and one-column lines, single pixels, rectangles of sizes
//          that are no multiple of a tile, a one-row scroll; small captures.
//   text   an editor of syntax-coloured code over most of the screen that
//          scrolls by a few lines or a page at a time, and a panel clock.
//   photo  a full-screen slideshow of generated photographs, each panned.
//   mixed  a photograph as wallpaper, a log terminal and an editor that
//          scroll, and two windows dragged across them in turn.
//
//   op_desktop_scene <steps> <milliseconds per step> [small|edges|text|photo|mixed]
//
// The larger scenes print "ready" once their first screen is up and wait a
// second before the first step, so that a recorder started on "ready" sees
// the whole screen before anything moves; every scene prints "still" after
// its last step.

#include "tools/capture/PhotoGenerator.h"
#include "tools/capture/SceneKit.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void announce(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// Time between "ready" and the first step.
constexpr int startDelayMs = 1000;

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

// The scene of the small test captures, kept as it was made so that those
// captures can be remade.
void runSmall(Display* display, int steps, int stepMs) {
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
}

// Changes one pixel high or wide, single pixels and rectangles that cut the
// encoders' 16- and 64-pixel tiles anywhere, over a flat desktop, a small
// photograph and a strip of text: a text cursor line, underlines, a scrolled line, a
// progress bar growing by a column. Plain Xlib, so it runs on any X server.
void runEdges(Display* display, int steps, int stepMs) {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb(0, 0, 0);
    const Window window = XCreateWindow(display, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display, window);
    XSync(display, False);
    sleepMs(200);

    GC gc = XCreateGC(display, window, 0, nullptr);
    // A desktop colour, and a small photograph that the one-row lines cross
    // (its grain makes captures large).
    XSetForeground(display, gc, rgb(40, 110, 120));
    XFillRectangle(display, window, gc, 0, 0, unsigned(width), unsigned(height));
    const int photoW = std::min(80, width / 3), photoH = std::min(40, height / 4);
    XImage* image = photo(display, screen, photoW, photoH);
    XPutImage(display, window, gc, image, 0, 0, width - photoW - 10, 8, unsigned(photoW), unsigned(photoH));
    // A text strip: few colours, so the encoders pick runs and palettes.
    const int stripY = height / 2, stripH = 40;
    XSetForeground(display, gc, rgb(250, 250, 250));
    XFillRectangle(display, window, gc, 0, stripY, unsigned(width), unsigned(stripH));
    XFontStruct* font = XLoadQueryFont(display, "fixed");
    if (font) XSetFont(display, gc, font->fid);
    XSetForeground(display, gc, rgb(20, 20, 20));
    for (int row = 0; row < 3; ++row) {
        const std::string text = "line " + std::to_string(row) + ": the quick brown fox jumps";
        XDrawString(display, window, gc, 3, stripY + 11 + row * 13, text.c_str(), int(text.size()));
    }
    XSync(display, False);

    auto fill = [&](std::uint32_t colour, int x, int y, int w, int h) {
        XSetForeground(display, gc, colour);
        XFillRectangle(display, window, gc, x, y, unsigned(w), unsigned(h));
    };
    // One kind of change a step, so that a server that polls the screen
    // (and merges what changed at once) still sends each on its own.
    for (int step = 1; step <= steps; ++step) {
        sleepMs(stepMs);
        const std::uint32_t a = rgb(200, 40 + step * 13 % 200, 30), b = rgb(20, 60, 180 + step * 7 % 70);
        switch (step % 7) {
        case 0:  // a one-row dashed line across most of the screen, two colours in short runs
            for (int x = 3 + step % 5; x < width - 2; x += 9) {
                fill(a, x, 5 + step * 3 % 40, 5, 1);
                fill(b, x + 5, 5 + step * 3 % 40, 4, 1);
            }
            break;
        case 1:  // a one-row line of twelve-pixel runs in twenty colours
            for (int x = 0; x < width; x += 12) {
                const int shade = (x / 12 + step) % 20;
                fill(rgb(shade * 12, 255 - shade * 9, 90 + shade * 7), x, 70 + step * 5 % 40, std::min(12, width - x), 1);
            }
            break;
        case 2: {  // a slider's track: one row of three long runs
            const int knob = 20 + step * 17 % (width - 80);
            fill(rgb(60, 140, 230), 0, 125 + step % 9, knob, 1);
            fill(rgb(250, 250, 250), knob, 125 + step % 9, 50, 1);
            fill(rgb(90, 90, 90), knob + 50, 125 + step % 9, width - knob - 50, 1);
            break;
        }
        case 3:  // a whole row of the screen, and a text cursor's underline
            fill(step % 2 ? a : b, 0, height - 1 - step % 7, width, 1);
            fill(rgb(0, 0, 0), 40 + step * 6 % (width - 60), stripY + stripH - 2, 9, 1);
            break;
        case 4:  // one column, a single pixel, a progress bar that grows by a column
            fill(b, width - 1 - step * 5 % 30, 50, 1, height / 3);
            fill(a, 7 * step % width, 60 + 11 * step % 70, 1, 1);
            fill(rgb(60, 200, 80), 10, stripY - 6, step, 4);
            break;
        case 5:  // two rectangles of no tile's size, off the tile grids
            for (int i = 0; i < 2; ++i) {
                const int sizes[][2] = {{17, 5}, {65, 3}, {3, 33}, {70, 67}, {1, 64}, {64, 1}};
                const auto& size = sizes[(step / 7 * 2 + i) % 6];
                fill(i ? a : rgb(240, 240, 240), (step * 37 + i * 90) % (width - size[0]),
                     (step * 23 + i * 50) % (height - size[1]), size[0], size[1]);
            }
            break;
        default:  // the text strip scrolled up by one row
            XCopyArea(display, window, window, gc, 0, stripY + 1, unsigned(width), unsigned(stripH - 1), 0, stripY);
            break;
        }
        XSync(display, False);
    }
}

// A bar across the top of the screen with a clock that changes every step,
// as a desktop's panel does.
class Panel {
public:
    explicit Panel(SceneKit& kit) : kit_(kit) {
        window_ = kit_.makeWindow({0, 0, kit_.width(), height}, rgb(22, 22, 26));
        kit_.sync();
        kit_.text(window_, kit_.sans(), 14, 19, "Activities", rgb(230, 230, 230));
        kit_.text(window_, kit_.sans(), kit_.width() - 190, 19, "en   Wi-Fi   100 %", rgb(200, 200, 200));
        showTime(0);
    }
    void showTime(int step) {
        const Rect clock{kit_.width() / 2 - 110, 0, 220, height};
        kit_.fill(window_, clock, rgb(22, 22, 26));
        char text[48];
        std::snprintf(text, sizeof text, "Tue 14 May  09:%02d:%02d", 41 + step / 60, step % 60);
        kit_.text(window_, kit_.sans(), clock.x + 35, 19, text, rgb(240, 240, 240));
    }
    static constexpr int height = 28;

private:
    SceneKit& kit_;
    Window window_;
};

void runText(SceneKit& kit, int steps, int stepMs) {
    const std::uint32_t background = rgb(30, 31, 34);
    kit.makeWindow({0, 0, kit.width(), kit.height()}, rgb(40, 110, 120));
    Panel panel(kit);
    const Rect frame{24, Panel::height + 12, kit.width() - 48, kit.height() - Panel::height - 36};
    const Window editor = kit.makeWindow(frame, background);
    kit.sync();
    kit.titleBar(editor, frame.w, "tile_cache.cpp - ~/src/renderer - Editor", true);
    const int statusHeight = 24;
    TextPane pane(kit, {editor}, {0, SceneKit::titleHeight, frame.w, frame.h - SceneKit::titleHeight - statusHeight},
                  codeLine, background, true);
    const Rect status{0, frame.h - statusHeight, frame.w, statusHeight};
    auto showStatus = [&] {
        kit.fill(editor, status, rgb(0, 122, 204));
        const std::string text = "Ln " + std::to_string(pane.firstLine() + 1) + ", Col 1    Spaces: 4    UTF-8    C++";
        kit.text(editor, kit.sans(), status.x + 12, status.y + 17, text, rgb(255, 255, 255));
    };
    pane.showFrom(0);
    showStatus();
    kit.repairExposures();
    announce("ready");
    sleepMs(startDelayMs);

    // Lines scrolled per step; 0 jumps a page, redrawing all the text.
    const int pattern[] = {1, 2, 1, 3, 1, 1, 5, 0, 2, 1, 4, 1};
    for (int step = 1; step <= steps; ++step) {
        sleepMs(stepMs);
        const int lines = pattern[(step - 1) % std::size(pattern)];
        if (lines == 0)
            pane.showFrom(pane.firstLine() + pane.rows());
        else
            pane.scroll(lines);
        showStatus();
        panel.showTime(step);
        kit.repairExposures();
    }
}

void runPhoto(SceneKit& kit, int steps, int stepMs) {
    const int w = kit.width(), h = kit.height();
    const int slides = 3;
    const int perSlide = std::max(1, (steps + slides - 1) / slides);
    const int panX = 12, panY = 5;  // pixels per step
    std::vector<Pixmap> pictures;
    for (int i = 0; i < slides; ++i)
        pictures.push_back(kit.upload(generatePhoto(w + perSlide * panX, h + perSlide * panY, 100u + unsigned(i))));
    const Window window = kit.makeWindow({0, 0, w, h}, rgb(0, 0, 0));
    kit.sync();
    kit.copy(pictures[0], window, {0, 0, w, h}, 0, 0);
    kit.repairExposures();
    announce("ready");
    sleepMs(startDelayMs);

    for (int step = 1; step <= steps; ++step) {
        sleepMs(stepMs);
        // Each slide is panned for perSlide steps, then the next one shows.
        const int slide = std::min(slides - 1, step / perSlide);
        const int along = step - slide * perSlide;
        kit.copy(pictures[std::size_t(slide)], window, {along * panX, along * panY, w, h}, 0, 0);
        kit.repairExposures();
    }
}

// A window whose content is drawn once into its background pixmap, so that
// the server repaints it wherever it is moved or uncovered.
struct StaticWindow {
    Window window;
    Rect frame;
};

StaticWindow filesWindow(SceneKit& kit, Rect frame) {
    const Pixmap content = kit.makePixmap(frame.w, frame.h);
    kit.fill(content, {0, 0, frame.w, frame.h}, rgb(250, 250, 250));
    kit.titleBar(content, frame.w, "Files - Documents", true);
    kit.fill(content, {0, SceneKit::titleHeight, 150, frame.h - SceneKit::titleHeight}, rgb(236, 236, 238));
    const char* places[] = {"Home", "Desktop", "Documents", "Downloads", "Pictures", "Trash"};
    for (int i = 0; i < 6; ++i)
        kit.text(content, kit.sans(), 18, SceneKit::titleHeight + 30 + i * 28, places[i], rgb(50, 50, 55));
    const std::uint32_t icons[] = {rgb(90, 140, 220), rgb(230, 170, 60), rgb(120, 180, 90), rgb(200, 90, 90)};
    for (int i = 0; i < 11; ++i) {
        const int y = SceneKit::titleHeight + 14 + i * 30;
        kit.fill(content, {166, y, 18, 20}, icons[i % 4]);
        const std::string name = "report-" + std::to_string(2017 + i) + (i % 3 ? ".pdf" : ".ods");
        kit.text(content, kit.sans(), 194, y + 15, name, rgb(30, 30, 35));
        kit.text(content, kit.sans(), frame.w - 140, y + 15, std::to_string(48 + i * 37) + " kB", rgb(120, 120, 125));
    }
    return {kit.makeWindow(frame, 0, content), frame};
}

StaticWindow photoWindow(SceneKit& kit, Rect frame) {
    const Pixmap content = kit.makePixmap(frame.w, frame.h);
    kit.titleBar(content, frame.w, "IMG_2041.jpg - Image Viewer", true);
    const Pixmap picture = kit.upload(generatePhoto(frame.w, frame.h - SceneKit::titleHeight, 8));
    kit.copy(picture, content, {0, 0, frame.w, frame.h - SceneKit::titleHeight}, 0, SceneKit::titleHeight);
    return {kit.makeWindow(frame, 0, content), frame};
}

// A window of scrolling text: drawn into its background pixmap and onto the
// window alike, so that what a dragged window uncovers is repainted right.
struct TextWindow {
    Window window;
    std::unique_ptr<TextPane> pane;
};

TextWindow textWindow(SceneKit& kit, Rect frame, const std::string& title, TextPane::Source source, bool gutter) {
    const std::uint32_t background = rgb(24, 24, 28);
    const Pixmap content = kit.makePixmap(frame.w, frame.h);
    kit.fill(content, {0, 0, frame.w, frame.h}, background);
    kit.titleBar(content, frame.w, title, false);
    TextWindow result{kit.makeWindow(frame, 0, content), nullptr};
    kit.sync();
    result.pane = std::make_unique<TextPane>(kit, std::vector<Drawable>{content, result.window},
                                             Rect{0, SceneKit::titleHeight, frame.w, frame.h - SceneKit::titleHeight},
                                             std::move(source), background, gutter);
    return result;
}

void runMixed(SceneKit& kit, int steps, int stepMs) {
    const int w = kit.width(), h = kit.height();
    kit.makeWindow({0, 0, w, h}, 0, kit.upload(generatePhoto(w, h, 5)));
    Panel panel(kit);
    // Window sizes and paths are set for 1920 x 1080 and scaled to the screen.
    auto scaled = [&](int x, int y, int rw, int rh) {
        return Rect{x * w / 1920, y * h / 1080, rw * w / 1920, rh * h / 1080};
    };
    TextWindow terminal = textWindow(kit, scaled(40, 60, 900, 540), "build - Terminal", logLine, false);
    TextWindow editor = textWindow(kit, scaled(980, 380, 900, 640), "tile_cache.cpp - Editor", codeLine, true);
    terminal.pane->showFrom(0);
    editor.pane->showFrom(0);
    const StaticWindow files = filesWindow(kit, scaled(1280, 80, 560, 380));
    const StaticWindow viewer = photoWindow(kit, scaled(120, 90, 600, 420));
    kit.repairExposures();
    announce("ready");
    sleepMs(startDelayMs);

    // The file manager is dragged for the first half of the steps, the image
    // viewer for the second, each along a diagonal over the other windows.
    const int half = std::max(1, steps / 2);
    const Rect filesEnd = scaled(140, 640, 0, 0), viewerEnd = scaled(1240, 600, 0, 0);
    for (int step = 1; step <= steps; ++step) {
        sleepMs(stepMs);
        const bool first = step <= half;
        const StaticWindow& dragged = first ? files : viewer;
        const Rect end = first ? filesEnd : viewerEnd;
        const int along = first ? step : step - half, length = first ? half : std::max(1, steps - half);
        XMoveWindow(kit.display(), dragged.window, dragged.frame.x + (end.x - dragged.frame.x) * along / length,
                    dragged.frame.y + (end.y - dragged.frame.y) * along / length);
        terminal.pane->scroll(1);
        if (step % 2 == 0) editor.pane->scroll(2);
        panel.showTime(step);
        kit.repairExposures();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 20;
    const int stepMs = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string scene = argc > 3 ? argv[3] : "small";
    if (argc > 4 || steps < 0 || stepMs < 0 ||
        (scene != "small" && scene != "edges" && scene != "text" && scene != "photo" && scene != "mixed")) {
        std::fprintf(stderr, "usage: %s <steps> <milliseconds per step> [small|edges|text|photo|mixed]\n", argv[0]);
        return 2;
    }
    // The display stays open until the process is killed: closing it would
    // take the scene's windows away.
    std::unique_ptr<SceneKit> kit;
    try {
        if (scene == "small" || scene == "edges") {
            Display* display = XOpenDisplay(nullptr);
            if (!display) {
                std::fprintf(stderr, "cannot open display\n");
                return 1;
            }
            if (scene == "small") runSmall(display, steps, stepMs);
            if (scene == "edges") runEdges(display, steps, stepMs);
        } else {
            kit = std::make_unique<SceneKit>();
            if (scene == "text") runText(*kit, steps, stepMs);
            if (scene == "photo") runPhoto(*kit, steps, stepMs);
            if (scene == "mixed") runMixed(*kit, steps, stepMs);
            kit->sync();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "op_desktop_scene: %s\n", e.what());
        return 1;
    }
    announce("still");
    for (;;) sleepMs(60000);
}
