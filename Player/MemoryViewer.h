#pragma once

#include "core/Viewer.h"
#include "winfront/PictureAudit.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A viewer whose window is a back buffer in memory (0x00RRGGBB per pixel):
// run() reports the window ready and waits until closeGUI(). opplay plays
// into it until the window front end takes over; tests read its pixels.
class MemoryViewer : public Viewer {
public:
    explicit MemoryViewer(std::shared_ptr<ViewerParameters> params) : Viewer(std::move(params)) {}

    int run() override;
    void closeGUI() override;
    void copyBackBuffer(void* buffer) override;
    void waitGUIReady() override;
    void setCursorShape(int, int, int, int, const std::uint32_t*, int) override {}
    void setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;
    void drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) override;

    void onFrameBufferResize(int width, int height) override;
    bool onPixelRegion(int x, int y, int w, int h) override;
    bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) override;
    void onDrawEnd() override;

    // Compares the back buffer with the framebuffer after every update from
    // now on (set before the session starts).
    void auditPicture(std::shared_ptr<PictureAudit> audit) { pictureAudit = std::move(audit); }

    // A copy of the back buffer and its size.
    std::vector<std::uint32_t> snapshot(int& width, int& height) const;
    // Blocks until closeGUI() was called or the timeout passed.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Blocks until count updates were drawn or the timeout passed.
    bool waitUpdates(int count, std::chrono::milliseconds timeout);
    int updateCount() const;

private:
    mutable std::mutex drawingLock;  // the back buffer: session thread writes, others read
    std::vector<std::uint32_t> backBuffer;
    int bufferWidth = 0;
    int bufferHeight = 0;
    std::shared_ptr<PictureAudit> pictureAudit;

    mutable std::mutex stateMutex;  // closed and updates, with changed
    std::condition_variable changed;
    bool closed = false;
    int updates = 0;
};

// A memory viewer run as opview runs it under a controlling application on
// this machine: the window loop and the control session on threads of their
// own. join() waits for both once the session was told to close, then for
// the session's end.
class ControlledMemoryViewer {
public:
    // With an audit, the viewer's picture is compared with its framebuffer
    // after every update.
    ControlledMemoryViewer(int controlPort, int colorDepth, std::shared_ptr<PictureAudit> audit = nullptr);

    MemoryViewer* operator->() const { return viewer.get(); }
    void join(std::chrono::milliseconds sessionEndTimeout);

private:
    std::shared_ptr<MemoryViewer> viewer;
    std::thread window;
    std::thread control;
};
