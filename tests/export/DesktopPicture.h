#pragma once

// A desktop-like picture for the video encoder's tests and benchmark, in
// 0x00RRGGBB pixels: a flat background, a window with a gradient title bar
// and paragraphs of text-like strokes (mostly dark, some lines in colour),
// a grey gradient sidebar, a photo-like area with
// fine noise and a taskbar. advance() changes a few small rectangles, as a
// session mostly does: a typed character, a moving pointer-sized block, a
// growing progress bar and, every tenth frame, the taskbar clock.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class DesktopPicture {
public:
    DesktopPicture(int pictureWidth, int pictureHeight)
        : w(pictureWidth), h(pictureHeight), data(static_cast<std::size_t>(w) * h) {
        fill(0, 0, w, h, kBackground);
        windowX = w / 24;
        windowY = h / 20;
        windowWidth = w * 11 / 20;
        windowHeight = h * 3 / 4;
        fill(windowX, windowY, windowWidth, windowHeight, 0xFFFFFF);
        for (int x = 0; x < windowWidth; ++x)
            fill(windowX + x, windowY, 1, 26, blend(0x2A5C9A, 0x79AEE0, x, windowWidth));
        // Mostly dark text, as documents, mail and terminals are; a link,
        // a grey note and an error line in colour; lines of varied length
        // and a blank line between paragraphs.
        const std::uint32_t inkColours[] = {0x202020, 0x202020, 0x1A5FB4, 0x202020, 0x202020, 0x5E5E5E,
                                            0x202020, 0x202020, 0xC01C28, 0x202020, 0x202020, 0x202020};
        const int columns = (windowWidth - 24) / 8;
        for (int line = 0; windowY + 40 + line * 18 + 14 < windowY + windowHeight - 30; ++line) {
            if (line % 6 == 5) continue;
            const std::uint32_t ink = inkColours[line % 12];
            const int length = columns * (60 + line * 37 % 41) / 100;
            for (int column = 0; column < length; ++column)
                if ((column * 7 + line * 3) % 11 != 0)  // gaps between words
                    glyph(windowX + 12 + column * 8, windowY + 40 + line * 18, ink, column * 131 + line * 71);
        }
        const int sidebarX = windowX + windowWidth + w / 40;
        for (int y = windowY; y < windowY + windowHeight; ++y)
            fill(sidebarX, y, w / 16, 1, blend(0x303030, 0xD0D0D0, y - windowY, windowHeight));
        photoX = sidebarX + w / 16 + w / 40;
        photoY = windowY;
        photoWidth = std::max(1, w - photoX - w / 24);
        photoHeight = windowHeight / 2;
        std::uint32_t noise = 12345;
        for (int y = 0; y < photoHeight; ++y)
            for (int x = 0; x < photoWidth; ++x) {
                noise = noise * 1103515245 + 12345;
                const int grain = static_cast<int>(noise >> 28) - 8;
                const auto channel = [&](double value) { return std::clamp(static_cast<int>(value) + grain, 0, 255); };
                put(photoX + x, photoY + y,
                    std::uint32_t(channel(120 + 90 * std::sin(x / 37.0) * std::cos(y / 23.0))) << 16 |
                        std::uint32_t(channel(110 + 70 * std::sin((x + y) / 51.0))) << 8 |
                        std::uint32_t(channel(90 + 60 * std::cos(x / 29.0 - y / 41.0))));
            }
        fill(0, h - 32, w, 32, 0x1E1E1E);
    }

    int width() const { return w; }
    int height() const { return h; }
    const std::uint32_t* pixels() const { return data.data(); }

    void advance(int frame) {
        // A typed character at the end of the last text line.
        const int lineY = windowY + windowHeight - 48;
        const int perLine = std::max(1, (windowWidth - 24) / 8);
        if (frame % perLine == 0) fill(windowX + 12, lineY, windowWidth - 24, 14, 0xFFFFFF);
        glyph(windowX + 12 + frame % perLine * 8, lineY, 0x202020, frame * 977);
        // A pointer-sized block over the background below the photo.
        const int blockY = photoY + photoHeight + 20;
        const int span = std::max(1, photoWidth - 16);
        fill(photoX + (frame + span - 7) % span, blockY, 16, 24, kBackground);
        fill(photoX + frame % span, blockY, 16, 24, 0xF6D32D);
        // A progress bar in the title bar.
        fill(windowX + 8, windowY + 10, std::min(windowWidth - 16, frame * 3), 6, 0x33D17A);
        // The clock.
        if (frame % 10 == 0)
            for (int digit = 0; digit < 5; ++digit) {
                fill(w - 60 + digit * 9, h - 24, 8, 14, 0x1E1E1E);
                glyph(w - 60 + digit * 9, h - 24, 0xF0F0F0, frame / 10 * 7 + digit);
            }
    }

private:
    static constexpr std::uint32_t kBackground = 0x3A5A78;

    static std::uint32_t blend(std::uint32_t from, std::uint32_t to, int at, int of) {
        std::uint32_t result = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const int a = static_cast<int>(from >> shift & 0xFF), b = static_cast<int>(to >> shift & 0xFF);
            result |= std::uint32_t(a + (b - a) * at / std::max(1, of)) << shift;
        }
        return result;
    }

    void put(int x, int y, std::uint32_t colour) {
        if (x >= 0 && y >= 0 && x < w && y < h) data[static_cast<std::size_t>(y) * w + x] = colour;
    }

    void fill(int x, int y, int fillWidth, int fillHeight, std::uint32_t colour) {
        for (int row = y; row < y + fillHeight; ++row)
            for (int column = x; column < x + fillWidth; ++column) put(column, row, colour);
    }

    // A made-up character in a 7x12 cell: one-pixel strokes chosen by seed,
    // with half-tone edges as antialiased text has.
    void glyph(int x, int y, std::uint32_t ink, int seed) {
        const unsigned bits = static_cast<unsigned>(seed) * 2654435761u;
        const auto stroke = [&](int x0, int y0, int dx, int dy, int length) {
            for (int i = 0; i < length; ++i) {
                const int px = x + x0 + dx * i, py = y + y0 + dy * i;
                put(px, py, ink);
                if (dx == 0 && px + 1 < w && py < h) put(px + 1, py, blend(ink, at(px + 1, py), 1, 2));
            }
        };
        if (bits & 1u << 3) stroke(0, 0, 0, 1, 12);
        if (bits & 1u << 7) stroke(5, 2, 0, 1, 10);
        if (bits & 1u << 11) stroke(0, 0, 1, 0, 6);
        if (bits & 1u << 13) stroke(0, 6, 1, 0, 6);
        if (bits & 1u << 17) stroke(0, 11, 1, 0, 6);
        if (bits & 1u << 19) stroke(2, 3, 1, 1, 6);
        if (!(bits & 0xA2888u)) stroke(3, 1, 0, 1, 11);  // never an empty cell
    }

    std::uint32_t at(int x, int y) const { return data[static_cast<std::size_t>(y) * w + x]; }

    int w, h;
    std::vector<std::uint32_t> data;
    int windowX, windowY, windowWidth, windowHeight;
    int photoX, photoY, photoWidth, photoHeight;
};
