#include "tools/demoagent/DemoDesktopScene.h"

#include "tools/demoagent/BitmapFont.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace demoagent {

namespace {

constexpr int titleBarHeight = 22;
constexpr int borderWidth = 2;

constexpr std::uint32_t rgb(int r, int g, int b) {
    return std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

std::uint32_t hashNoise(std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

int clampByte(int v) { return std::clamp(v, 0, 255); }

void fillRect(Frame& f, SceneRect r, std::uint32_t colour) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, f.width), y1 = std::min(r.y + r.h, f.height);
    for (int y = y0; y < y1; ++y) std::fill(f.row(y) + x0, f.row(y) + std::max(x0, x1), colour);
}

TextTarget targetFor(Frame& f, const SceneRect& clip) {
    return TextTarget{f.pixels.data(), f.width, clip.x, clip.y, clip.w, clip.h};
}

// A position that moves from lo to hi and back at speed pixels per second.
int bounce(double seconds, int lo, int hi, double speed) {
    const int span = hi - lo;
    if (span <= 0) return lo;
    const long travelled = std::lround(seconds * speed) % (2L * span);
    return lo + int(travelled <= span ? travelled : 2L * span - travelled);
}

// The text lines of the terminal; line n is always the same.
std::string terminalLine(long n) {
    static const char* const verbs[] = {"SENT", "ENCODED", "CACHED", "REPLAYED", "COPIED", "SCROLLED"};
    static const char* const objects[] = {"TILE", "RECTANGLE", "WINDOW", "GLYPH", "GRADIENT", "PALETTE"};
    const std::uint32_t h = hashNoise(std::uint32_t(n), 7);
    std::string line = std::to_string(10000 + n % 90000).substr(1) + " AGENT: " + verbs[h % 6] + " " +
                       objects[(h >> 8) % 6] + " " + std::to_string(h % 997) + " (" +
                       std::to_string((h >> 16) % 100) + "%)";
    return line;
}

}  // namespace

const CursorShape& demoCursor() {
    static const CursorShape shape = [] {
        static const char* const rows[] = {
            "X...........", "XX..........", "XOX.........", "XOOX........", "XOOOX.......", "XOOOOX......",
            "XOOOOOX.....", "XOOOOOOX....", "XOOOOOOOX...", "XOOOOOOOOX..", "XOOOOOXXXXX.", "XOOXOOX.....",
            "XOX.XOOX....", "XX..XOOX....", "X....XOOX...", ".....XOOX...", "......XX....",
        };
        CursorShape c;
        c.width = 12;
        c.height = int(std::size(rows));
        c.hotX = 0;
        c.hotY = 0;
        for (const char* row : rows)
            for (int x = 0; x < c.width; ++x) {
                c.pixels.push_back(row[x] == 'O' ? rgb(240, 128, 32) : row[x] == 'X' ? rgb(32, 32, 32) : 0);
                c.mask.push_back(row[x] == '.' ? 0 : 1);
            }
        return c;
    }();
    return shape;
}

DemoDesktopScene::DemoDesktopScene(int width, int height) : sceneWidth(width), sceneHeight(height) {
    if (width < minWidth || height < minHeight) throw std::invalid_argument("desktop too small");
    photoWidth = width * 35 / 100;
    photoHeight = height * 40 / 100;
    terminalWidth = width * 45 / 100;
    terminalHeight = height * 42 / 100;

    background.resize(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = background.row(y);
        const int base = y * 255 / height;
        for (int x = 0; x < width; ++x) {
            // A calm gradient with faint diagonal stripes, like a wallpaper.
            const int stripe = ((x + y) / 24) % 2 ? 6 : 0;
            row[x] = rgb(20 + base / 6 + stripe, 60 + base / 3 + stripe, 110 + base / 3);
        }
    }

    const int bodyW = photoWidth - 2 * borderWidth;
    const int bodyH = photoHeight - titleBarHeight - borderWidth;
    photo.resize(bodyW, bodyH);
    for (int y = 0; y < bodyH; ++y) {
        std::uint32_t* row = photo.row(y);
        for (int x = 0; x < bodyW; ++x) {
            // A sunset: sky gradient, a sun disc, hills, and sensor noise.
            const double fy = double(y) / bodyH, fx = double(x) / bodyW;
            int r = int(250 - 120 * fy), g = int(150 - 60 * fy + 40 * fx), b = int(90 + 120 * fy);
            const double dx = fx - 0.65, dy = fy - 0.35;
            if (dx * dx + dy * dy < 0.012) r = 255, g = 230, b = 120;
            const double hill = 0.65 + 0.08 * std::sin(fx * 9.0) + 0.05 * std::sin(fx * 23.0);
            if (fy > hill) r = int(40 + 50 * fx), g = int(110 - 40 * (fy - hill) * 3), b = 50;
            const int noise = int(hashNoise(std::uint32_t(x), std::uint32_t(y)) % 17) - 8;
            row[x] = rgb(clampByte(r + noise), clampByte(g + noise), clampByte(b + noise));
        }
    }
}

SceneRect DemoDesktopScene::photoWindow(double seconds) const {
    const int x = bounce(seconds, 16, sceneWidth / 2 - photoWidth / 4, 12.0);
    const int y = bounce(seconds, sceneHeight * 45 / 100, sceneHeight - taskBarHeight - photoHeight - 8, 7.0);
    return {x, y, photoWidth, photoHeight};
}

SceneRect DemoDesktopScene::terminalWindow(double seconds) const {
    const int x = bounce(seconds, sceneWidth / 4, sceneWidth - terminalWidth - 16, 40.0);
    return {x, sceneHeight * 8 / 100, terminalWidth, terminalHeight};
}

std::vector<SceneRect> DemoDesktopScene::windowRects(double seconds) const {
    return {photoWindow(seconds), terminalWindow(seconds)};
}

SceneRect DemoDesktopScene::spinnerRect(double seconds) const {
    const SceneRect t = terminalWindow(seconds);
    return {t.x + t.w - borderWidth - spinnerSize - 4, t.y + (titleBarHeight - spinnerSize) / 2, spinnerSize,
            spinnerSize};
}

int DemoDesktopScene::spinnerPhase(double seconds) const {
    return int(std::floor(seconds * 6.0)) % spinnerPhases;
}

void DemoDesktopScene::drawWindowFrame(Frame& out, const SceneRect& r, const std::string& title) const {
    fillRect(out, r, rgb(30, 30, 34));
    fillRect(out, {r.x + borderWidth, r.y + borderWidth, r.w - 2 * borderWidth, titleBarHeight - borderWidth},
             rgb(52, 101, 164));
    drawText(targetFor(out, {r.x, r.y, r.w - spinnerSize - 8, titleBarHeight}), r.x + 8, r.y + 7, title,
             rgb(255, 255, 255));
}

void DemoDesktopScene::drawTerminalBody(Frame& out, const SceneRect& body, double seconds) const {
    fillRect(out, body, rgb(12, 16, 12));
    const int rows = std::max(1, (body.h - 8) / lineAdvance);
    const long first = long(std::floor(seconds * 4.0));
    const TextTarget target = targetFor(out, body);
    for (int i = 0; i < rows; ++i) {
        const long n = first + i;
        const std::uint32_t colour = n % 5 == 0 ? rgb(240, 200, 90) : rgb(120, 230, 120);
        drawText(target, body.x + 6, body.y + 4 + i * lineAdvance, terminalLine(n), colour);
    }
}

void DemoDesktopScene::drawSpinner(Frame& out, const SceneRect& r, int phase) const {
    fillRect(out, r, rgb(52, 101, 164));
    const double centre = (spinnerSize - 2) / 2.0;
    for (int i = 0; i < spinnerPhases; ++i) {
        const double angle = i * 2.0 * 3.14159265358979 / spinnerPhases;
        const int dx = int(std::lround(centre + 6.0 * std::sin(angle)));
        const int dy = int(std::lround(centre - 6.0 * std::cos(angle)));
        const int age = (phase - i + spinnerPhases) % spinnerPhases;
        const int level = std::max(255 - age * 40, 90);
        fillRect(out, {r.x + dx, r.y + dy, 2, 2}, rgb(level, level, level));
    }
}

void DemoDesktopScene::drawTaskBar(Frame& out, const SceneInputs& inputs) const {
    const SceneRect bar{0, sceneHeight - taskBarHeight, sceneWidth, taskBarHeight};
    fillRect(out, bar, rgb(36, 36, 40));
    fillRect(out, {6, bar.y + 4, 92, taskBarHeight - 8}, rgb(70, 140, 70));
    const TextTarget target = targetFor(out, bar);
    drawText(target, 14, bar.y + 10, "OPAGENT", rgb(255, 255, 255));
    if (!inputs.typed.empty()) drawText(target, 120, bar.y + 10, "TYPED: " + inputs.typed, rgb(220, 220, 220));
    const int clockX = sceneWidth - 12 - int(inputs.clock.size()) * glyphAdvance * 2;
    drawText(target, clockX, bar.y + 7, inputs.clock, rgb(255, 255, 255), 2);
}

void DemoDesktopScene::render(double seconds, const SceneInputs& inputs, Frame& out) const {
    if (out.width != sceneWidth || out.height != sceneHeight) out.resize(sceneWidth, sceneHeight);
    std::memcpy(out.pixels.data(), background.pixels.data(), background.pixels.size() * sizeof(std::uint32_t));

    const SceneRect p = photoWindow(seconds);
    drawWindowFrame(out, p, "PHOTO - SUNSET.JPG");
    for (int y = 0; y < photo.height; ++y)
        std::memcpy(out.row(p.y + titleBarHeight + y) + p.x + borderWidth, photo.row(y),
                    std::size_t(photo.width) * sizeof(std::uint32_t));

    const SceneRect t = terminalWindow(seconds);
    drawWindowFrame(out, t, "TERMINAL - AGENT LOG");
    drawTerminalBody(out, {t.x + borderWidth, t.y + titleBarHeight, t.w - 2 * borderWidth,
                           t.h - titleBarHeight - borderWidth},
                     seconds);
    drawSpinner(out, spinnerRect(seconds), spinnerPhase(seconds));
    drawTaskBar(out, inputs);
}

}  // namespace demoagent
