#pragma once

// The real viewer with its window rules, over a window system that needs no
// display: what the session tests drive.
#include "RecordingWindowSystem.h"
#include "winfront/WinViewer.h"

#include <atomic>
#include <chrono>
#include <memory>

class DisplayFreeViewer : public WinViewer {
public:
    explicit DisplayFreeViewer(
        std::shared_ptr<ViewerParameters> params,
        std::shared_ptr<RecordingWindowSystem> windowSystem = std::make_shared<RecordingWindowSystem>())
        : WinViewer(std::move(params), windowSystem), recording(std::move(windowSystem)) {}

    // The back buffer as 0x00RRGGBB values, and its size.
    std::vector<std::uint32_t> snapshot(int& width, int& height) const {
        auto pixels = WinViewer::snapshot(width, height);
        for (auto& p : pixels) p &= 0x00FFFFFFu;
        return pixels;
    }
    // Blocks until the window's loop has ended or the timeout passed.
    bool waitClosed(std::chrono::milliseconds timeout) { return recording->waitLoopEnded(timeout); }
    int updateCount() const { return drawEnds; }
    // The last cursor shape, 0xAARRGGBB per pixel.
    std::vector<std::uint32_t> cursorShape() const { return recording->cursor(); }
    void onDrawEnd() override {
        WinViewer::onDrawEnd();
        ++drawEnds;
    }
    RecordingWindowSystem& windowSystem() { return *recording; }

private:
    std::shared_ptr<RecordingWindowSystem> recording;
    std::atomic<int> drawEnds{0};
};
