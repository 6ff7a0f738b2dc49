#pragma once

#include "core/Viewer.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

// A viewer whose "window" needs no display: the back buffer lives in memory
// (0x00RRGGBB per pixel), run() waits until closeGUI(). Used by the tests and
// by opview until the Qt front end exists; it can write a PNG screenshot.
class HeadlessViewer : public Viewer {
public:
    explicit HeadlessViewer(std::shared_ptr<ViewerParameters> parameters);

    int run() override;
    void closeGUI() override;
    void copyBackBuffer(void* buffer) override;
    void waitGUIReady() override;
    void setCursorShape(int hotX, int hotY, int width, int height, const std::uint32_t* pixels,
                        int byteLength) override;
    void setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;
    void drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;

    void onFrameBufferResize(int width, int height) override;
    bool onPixelRegion(int x, int y, int w, int h) override;
    bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) override;

    // A copy of the back buffer and its size.
    std::vector<std::uint32_t> snapshot(int& width, int& height) const;
    bool writeScreenshot(const std::filesystem::path& file) const;
    // Blocks until closeGUI() was called or the timeout passed.
    bool waitClosed(std::chrono::milliseconds timeout);
    int updateCount() const { return drawEnds; }
    // The last cursor shape, 0xAARRGGBB per pixel.
    std::vector<std::uint32_t> cursorShape() const {
        std::lock_guard lock(drawingLock);
        return cursor;
    }
    void onDrawEnd() override { ++drawEnds; }

private:
    mutable std::mutex drawingLock;  // the back buffer, written by the session thread, read by others
    std::vector<std::uint32_t> backBuffer;
    int bufferWidth = 0;
    int bufferHeight = 0;
    std::vector<std::uint32_t> cursor;

    std::mutex closeMutex;  // closed, with closeSignal
    std::condition_variable closeSignal;
    bool closed = false;
    std::atomic<int> drawEnds{0};
};
