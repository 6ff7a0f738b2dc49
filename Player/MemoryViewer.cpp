#include "Player/MemoryViewer.h"

#include <algorithm>
#include <cstring>

int MemoryViewer::run() {
    reportGuiReady(true);
    std::unique_lock lock(stateMutex);
    changed.wait(lock, [this] { return closed; });
    lock.unlock();
    // The window is gone: the rest of the viewer shuts down.
    stop();
    return 0;
}

void MemoryViewer::closeGUI() {
    {
        std::lock_guard lock(stateMutex);
        closed = true;
    }
    changed.notify_all();
}

bool MemoryViewer::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex);
    return changed.wait_for(lock, timeout, [this] { return closed; });
}

void MemoryViewer::onDrawEnd() {
    if (pictureAudit)
        if (const auto client = getImpl()->client()) {
            std::lock_guard lock(drawingLock);
            pictureAudit->check(backBuffer.data(), bufferWidth, bufferHeight, 0x00FFFFFFu, *client);
        }
    {
        std::lock_guard lock(stateMutex);
        ++updates;
    }
    changed.notify_all();
}

bool MemoryViewer::waitUpdates(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex);
    return changed.wait_for(lock, timeout, [&] { return updates >= count; });
}

int MemoryViewer::updateCount() const {
    std::lock_guard lock(stateMutex);
    return updates;
}

void MemoryViewer::copyBackBuffer(void* buffer) {
    std::lock_guard lock(drawingLock);
    std::memcpy(buffer, backBuffer.data(), backBuffer.size() * sizeof(std::uint32_t));
}

void MemoryViewer::waitGUIReady() {
    if (guiStateNow() == GuiState::unknown) awaitGuiReady();
}

void MemoryViewer::setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::lock_guard lock(drawingLock);
    if (x < 0 || y < 0 || x >= bufferWidth || y >= bufferHeight) return;
    backBuffer[static_cast<std::size_t>(y) * bufferWidth + x] = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
}

void MemoryViewer::drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::lock_guard lock(drawingLock);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + width, bufferWidth), y1 = std::min(y + height, bufferHeight);
    const std::uint32_t value = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
    for (int row = y0; row < y1; ++row)
        std::fill_n(backBuffer.begin() + static_cast<std::ptrdiff_t>(row) * bufferWidth + x0, std::max(x1 - x0, 0), value);
}

void MemoryViewer::onFrameBufferResize(int width, int height) {
    {
        std::lock_guard lock(drawingLock);
        bufferWidth = std::max(width, 0);
        bufferHeight = std::max(height, 0);
        backBuffer.assign(static_cast<std::size_t>(bufferWidth) * bufferHeight, 0);
    }
    Viewer::onFrameBufferResize(width, height);
}

bool MemoryViewer::onPixelRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    auto client = getImpl()->client();
    if (!client || !client->pixels) return false;
    const int bytes = client->pixelFormat.bitsPerPixel / 8;
    std::lock_guard lock(drawingLock);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min({x + w, bufferWidth, client->allocatedWidth});
    const int y1 = std::min({y + h, bufferHeight, client->allocatedHeight});
    for (int row = y0; row < y1; ++row) {
        const std::uint8_t* src = client->pixels + (static_cast<std::size_t>(row) * client->allocatedWidth + x0) * bytes;
        std::uint32_t* dst = backBuffer.data() + static_cast<std::size_t>(row) * bufferWidth;
        for (int col = x0; col < x1; ++col, src += bytes) {
            std::uint8_t r, g, b;
            pixelToRgb(*client, src, r, g, b);
            dst[col] = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
        }
    }
    return true;
}

bool MemoryViewer::onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) {
    std::lock_guard lock(drawingLock);
    if (w <= 0 || h <= 0 || srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0 || srcX + w > bufferWidth ||
        dstX + w > bufferWidth || srcY + h > bufferHeight || dstY + h > bufferHeight)
        return false;
    // Row order chosen so that overlapping areas copy correctly.
    const bool down = dstY > srcY;
    for (int i = 0; i < h; ++i) {
        const int row = down ? h - 1 - i : i;
        std::memmove(&backBuffer[static_cast<std::size_t>(dstY + row) * bufferWidth + dstX],
                     &backBuffer[static_cast<std::size_t>(srcY + row) * bufferWidth + srcX],
                     static_cast<std::size_t>(w) * sizeof(std::uint32_t));
    }
    return true;
}

std::vector<std::uint32_t> MemoryViewer::snapshot(int& width, int& height) const {
    std::lock_guard lock(drawingLock);
    width = bufferWidth;
    height = bufferHeight;
    return backBuffer;
}

ControlledMemoryViewer::ControlledMemoryViewer(int controlPort, int colorDepth, std::shared_ptr<PictureAudit> audit) {
    auto params = std::make_shared<ViewerParameters>();
    params->controlHost = "127.0.0.1";
    params->controlPort = controlPort;
    params->colorDepth = colorDepth;
    viewer = std::make_shared<MemoryViewer>(params);
    viewer->auditPicture(std::move(audit));
    window = std::thread([v = viewer] { v->run(); });
    control = std::thread([v = viewer] { v->runControlSession(); });
}

void ControlledMemoryViewer::join(std::chrono::milliseconds sessionEndTimeout) {
    window.join();
    control.join();
    viewer->waitSessionEnd(sessionEndTimeout);
}
