#pragma once

#include <cstdint>

// Display geometry and zoom of the viewer's window (zoom values are
// percentages). Written by the window, read by the core.
struct ViewerSettings {
    std::int32_t clientWidth = 0;
    std::int32_t clientHeight = 0;
    std::int32_t frameBufferWidth = 0;
    std::int32_t frameBufferHeight = 0;
    std::int32_t originWidth = 0;
    std::int32_t originHeight = 0;
    std::int32_t scaledWidth = 0;
    std::int32_t scaledHeight = 0;
    std::int32_t zoom = 100;
    std::int32_t zoomBase = 100;
    std::int32_t zoomStep = 5;
    std::int32_t zoomMax = 0;
};
