#pragma once

#include "core/Viewer.h"
#include "winfront/FrameMirror.h"
#include "winfront/PictureAudit.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A viewer whose window is a picture in memory, converted from the
// framebuffer as the window converts it (0x00RRGGBB per pixel as seen from
// outside): run() reports the window ready and waits until closeGUI().
// opplay's export plays into it; tests read its pixels.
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
    bool onRegionUpdated(int x, int y, int w, int h) override;
    bool onSolidRegion(int x, int y, int w, int h) override;
    void onSolidRegions(const SolidRegion* regions, int count) override;
    bool onPixelRegion(int x, int y, int w, int h) override;
    bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) override;
    void onDrawBegin(bool) override;
    void onDrawLock(bool take) override;
    void onDrawEnd() override;

    // Compares the back buffer with the framebuffer after every update from
    // now on (set before the session starts).
    void auditPicture(std::shared_ptr<PictureAudit> audit) { pictureAudit = std::move(audit); }

    // A copy of the picture and its size.
    std::vector<std::uint32_t> snapshot(int& width, int& height);
    // Hands the picture to use(pixels, width, height) under the drawing
    // lock, without a copy (0xFFRRGGBB per pixel there).
    template <class Use>
    void readPicture(Use&& use) {
        std::lock_guard lock(drawingLock);
        convertWritten();
        const BackBuffer& picture = screen.picture();
        use(picture.data(), picture.width(), picture.height());
    }
    // Blocks until closeGUI() was called or the timeout passed.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Blocks until count updates were drawn or the timeout passed.
    bool waitUpdates(int count, std::chrono::milliseconds timeout);
    int updateCount() const;

protected:
    bool keepsOnlyDecodedArea() const override { return true; }

private:
    // Converts what was written since the last conversion (drawing lock held).
    void convertWritten();

    // The picture and the area written since it was converted. The session
    // thread holds the lock through an update (updateLock, its own), except
    // while it waits for bytes; others take it to read the picture, which is
    // converted then: a viewer that plays through a recording at full speed
    // (an export, a seek) converts only the moments someone looks at.
    mutable std::mutex drawingLock;
    std::unique_lock<std::mutex> updateLock{drawingLock, std::defer_lock};
    FrameMirror screen;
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
