#pragma once

#include <atomic>
#include <cstdint>

// Display geometry and zoom of the viewer's window (zoom values are
// percentages). The session thread writes the frame-buffer size, the window
// thread everything else, and both read all of it: each field is an atomic of
// its own, so a reader may see a mix of old and new fields but never a torn
// value.
struct ViewerSettings {
    std::atomic<std::int32_t> clientWidth{0};
    std::atomic<std::int32_t> clientHeight{0};
    std::atomic<std::int32_t> frameBufferWidth{0};
    std::atomic<std::int32_t> frameBufferHeight{0};
    std::atomic<std::int32_t> originWidth{0};
    std::atomic<std::int32_t> originHeight{0};
    std::atomic<std::int32_t> scaledWidth{0};
    std::atomic<std::int32_t> scaledHeight{0};
    std::atomic<std::int32_t> zoom{100};
    std::atomic<std::int32_t> zoomBase{100};
    std::atomic<std::int32_t> zoomStep{5};
    std::atomic<std::int32_t> zoomMax{0};
};
