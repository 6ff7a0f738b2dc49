#pragma once

// A rectangle in canvas device pixels (or host coordinates where stated).
struct CanvasRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    int right() const { return left + width; }
    int bottom() const { return top + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const CanvasRect&) const = default;
};
