/*
 * Runs a viewer without a display: drawing callbacks only note which areas of the framebuffer
 * changed, and those are converted into the picture when someone reads it or an audit compares it.
 * The session thread holds drawingLock through updateLock during an update, so readers see no
 * half-drawn picture. Closing and the update count have their own mutex and condition variable, on
 * which run() and the waiting methods sleep.
 */
#include "Player/MemoryViewer.h"

#include <algorithm>
#include <cstring>

int MemoryViewer::run() {
    reportGuiReady(true);
    std::unique_lock lock(stateMutex);
    // The condition also covers a closeGUI() that came before run(), whose notification nobody
    // heard.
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

void MemoryViewer::convertWritten() {
    if (const auto client = getImpl()->client()) screen.convertWritten(*client);
}

void MemoryViewer::onDrawBegin(bool) {
    if (!updateLock.owns_lock()) updateLock.lock();
}

void MemoryViewer::onDrawLock(bool take) {
    // Both directions test ownership first, as a unique_lock throws when locked twice or unlocked
    // while not held.
    if (take && !updateLock.owns_lock()) updateLock.lock();
    if (!take && updateLock.owns_lock()) updateLock.unlock();
}

void MemoryViewer::onDrawEnd() {
    // onDrawLock(false) may have let go of the lock during the update; the audit and the unlock
    // below need it held.
    if (!updateLock.owns_lock()) updateLock.lock();
    if (pictureAudit) {
        convertWritten();
        if (const auto client = getImpl()->client(); client && screen.fits(*client)) {
            const BackBuffer& shown = screen.picture();
            pictureAudit->check(shown.data(), shown.width(), shown.height(), 0x00FFFFFFu, *client);
        }
    }
    // Released before the count goes up, so a thread woken by waitUpdates() does not run into this
    // update's lock, and the two mutexes are not held together here.
    updateLock.unlock();
    {
        std::lock_guard lock(stateMutex);
        ++updates;
    }
    changed.notify_all();
}

bool MemoryViewer::waitUpdates(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex);
    // The count is the total since the viewer was made, not a number of further updates: to wait
    // for the next one, pass updateCount() + 1.
    return changed.wait_for(lock, timeout, [&] { return updates >= count; });
}

int MemoryViewer::updateCount() const {
    std::lock_guard lock(stateMutex);
    return updates;
}

void MemoryViewer::copyBackBuffer(void* buffer) {
    std::lock_guard lock(drawingLock);
    convertWritten();
    const BackBuffer& picture = screen.picture();
    // The buffer must hold width * height pixels of four bytes, rows without gaps: 1920 x 1080
    // takes 8,294,400 bytes. The top byte is copied as it is, unlike in snapshot().
    std::memcpy(buffer, picture.data(), static_cast<std::size_t>(picture.width()) * picture.height() * sizeof(std::uint32_t));
}

void MemoryViewer::waitGUIReady() {
    if (guiStateNow() == GuiState::unknown) awaitGuiReady();
}

void MemoryViewer::setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) { drawSolidRect(x, y, 1, 1, r, g, b); }

void MemoryViewer::drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::unique_lock lock(drawingLock, std::defer_lock);
    // Within an update the session thread has the mutex already, and locking it a second time
    // would deadlock, since std::mutex is not recursive.
    if (!updateLock.owns_lock()) lock.lock();
    screen.picture().fill(x, y, width, height, BackBuffer::opaque(r, g, b));
}

void MemoryViewer::onFrameBufferResize(int width, int height) {
    {
        std::unique_lock lock(drawingLock, std::defer_lock);
        if (!updateLock.owns_lock()) lock.lock();
        screen.resize(std::max(width, 0), std::max(height, 0), BackBuffer::opaque(0, 0, 0));
    }
    // Called after the scope above has ended, so a lock taken there is not held in the base class,
    // which gets the sizes unclamped.
    Viewer::onFrameBufferResize(width, height);
}

bool MemoryViewer::onRegionUpdated(int, int, int w, int h) { return w > 0 && h > 0; }

// The area written is the decoding thread's alone: noting it takes no lock.
bool MemoryViewer::onSolidRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    screen.noteWritten(x, y, w, h);
    return true;
}

void MemoryViewer::onSolidRegions(const SolidRegion* regions, int count) { screen.noteWritten(regions, count); }

bool MemoryViewer::onPixelRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    screen.noteWritten(x, y, w, h);
    return true;
}

bool MemoryViewer::onCopyRegion(int, int, int w, int h, int dstX, int dstY) {
    if (w <= 0 || h <= 0) return false;
    // The framebuffer holds the copied pixels already.
    screen.noteWritten(dstX, dstY, w, h);
    return true;
}

std::vector<std::uint32_t> MemoryViewer::snapshot(int& width, int& height) {
    std::lock_guard lock(drawingLock);
    convertWritten();
    const BackBuffer& picture = screen.picture();
    width = picture.width();
    height = picture.height();
    std::vector<std::uint32_t> pixels(picture.data(), picture.data() + static_cast<std::size_t>(width) * height);
    // Clears the opaque top byte, so 0xFF102030 becomes 0x00102030 and callers can compare plain
    // colours.
    for (std::uint32_t& p : pixels) p &= 0x00FFFFFFu;
    return pixels;
}

ControlledMemoryViewer::ControlledMemoryViewer(int controlPort, int colorDepth, std::shared_ptr<PictureAudit> audit) {
    auto params = std::make_shared<ViewerParameters>();
    params->controlHost = "127.0.0.1";
    params->controlPort = controlPort;
    params->colorDepth = colorDepth;
    viewer = std::make_shared<MemoryViewer>(params);
    // Set before the threads start, because pictureAudit is read without a lock of its own.
    viewer->auditPicture(std::move(audit));
    // Each thread holds its own reference, so the viewer lives until both have returned.
    window = std::thread([v = viewer] { v->run(); });
    control = std::thread([v = viewer] { v->runControlSession(); });
}

void ControlledMemoryViewer::join(std::chrono::milliseconds sessionEndTimeout) {
    // Returns only after closeGUI() has ended run(); the timeout limits just the last wait, not
    // the two joins. Call this once before destruction, since destroying a thread not yet joined
    // terminates the program.
    window.join();
    control.join();
    viewer->waitSessionEnd(sessionEndTimeout);
}
