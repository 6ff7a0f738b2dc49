#pragma once

#include "core/ViewerParameters.h"

#include <cstdint>
#include <memory>
#include <string>

// The operations of a viewer, invoked by the control channel, the window's
// menu and the session. The window implements the abstract ones.
class ViewerInterface {
public:
    virtual void changeColor(int colors) = 0;
    virtual void refresh() = 0;
    virtual void record(bool start) = 0;
    virtual void yieldControl(bool yield) = 0;
    virtual void openTaskManager() = 0;
    virtual void changeMonitor() = 0;
    virtual void fitScreen() = 0;
    virtual void fullScreen() = 0;
    virtual void exitFullScreen() = 0;
    virtual void zoomIn() = 0;
    virtual void zoomOut() = 0;
    virtual void sendCtrlAltDel() = 0;
    virtual void sendCtrl(bool down) = 0;
    virtual void sendAlt(bool down) = 0;
    virtual void sendShift(bool down) = 0;
    virtual void showCanvas(bool show) = 0;
    virtual void requestResize() = 0;
    virtual ~ViewerInterface() = default;
    virtual void setParameters(std::shared_ptr<ViewerParameters> parameters) = 0;
    // Creates the window, runs its message loop and returns the exit code.
    virtual int run() = 0;
    // Closes the window, or ends the message loop when there is no window.
    virtual void closeGUI() = 0;
    virtual void copyBackBuffer(void* buffer) = 0;
    // Blocks until the window exists or has failed.
    virtual void waitGUIReady() = 0;
    // pixels: width x height values 0xAARRGGBB.
    virtual void setCursorShape(int hotX, int hotY, int width, int height, const std::uint32_t* pixels,
                                int byteLength) = 0;
    virtual void setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) = 0;
    virtual void drawSolidRect(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b) = 0;
};
