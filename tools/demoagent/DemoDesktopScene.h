#pragma once

// The demo agent's synthetic desktop: a static background, two windows with
// title bars that move on fixed paths (a photo viewer with smooth gradients
// and noise behind, a terminal with scrolling text and a busy spinner in its
// title bar in front), and a task bar with a clock. The picture is a
// function of the time since the start, so every connection sees the same
// animation.

#include <cstdint>
#include <string>
#include <vector>

namespace demoagent {

struct SceneRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const SceneRect&) const = default;
};

// A picture in 0x00RRGGBB per pixel, rows without padding.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    void resize(int w, int h) {
        width = w;
        height = h;
        pixels.assign(std::size_t(w) * std::size_t(h), 0);
    }
    std::uint32_t* row(int y) { return pixels.data() + std::size_t(y) * std::size_t(width); }
    const std::uint32_t* row(int y) const { return pixels.data() + std::size_t(y) * std::size_t(width); }
};

// The pointer shape the agent's desktop shows: colours 0x00RRGGBB and a mask
// (1 where the cursor is drawn), row by row.
struct CursorShape {
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;
    std::vector<std::uint32_t> pixels;
    std::vector<std::uint8_t> mask;
};

// An arrow with a dark outline and an orange body, easy to tell from the
// desktop's own default arrow.
const CursorShape& demoCursor();

// What changes from one moment to the next besides the time.
struct SceneInputs {
    std::string clock;  // shown at the right of the task bar
    std::string typed;  // the viewer's last typed characters, shown in the task bar
};

class DemoDesktopScene {
public:
    static constexpr int minWidth = 320;
    static constexpr int minHeight = 240;
    static constexpr int spinnerSize = 16;
    static constexpr int spinnerPhases = 12;

    // width and height at least minWidth x minHeight.
    DemoDesktopScene(int width, int height);

    int width() const { return sceneWidth; }
    int height() const { return sceneHeight; }

    void render(double seconds, const SceneInputs& inputs, Frame& out) const;

    // The windows' outer rectangles, back to front.
    std::vector<SceneRect> windowRects(double seconds) const;
    // The spinner always lies wholly on the screen and is never covered.
    SceneRect spinnerRect(double seconds) const;
    int spinnerPhase(double seconds) const;

private:
    SceneRect photoWindow(double seconds) const;
    SceneRect terminalWindow(double seconds) const;
    void drawWindowFrame(Frame& out, const SceneRect& r, const std::string& title) const;
    void drawTerminalBody(Frame& out, const SceneRect& body, double seconds) const;
    void drawSpinner(Frame& out, const SceneRect& r, int phase) const;
    void drawTaskBar(Frame& out, const SceneInputs& inputs) const;

    int sceneWidth;
    int sceneHeight;
    int taskBarHeight = 28;
    Frame background;  // static, drawn once
    Frame photo;       // the photo window's body, drawn once
    int photoWidth, photoHeight, terminalWidth, terminalHeight;
};

}  // namespace demoagent
