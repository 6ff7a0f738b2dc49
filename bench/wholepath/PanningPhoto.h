#pragma once

// A full-screen scene for an X display that changes every pixel at a steady
// pace: a generated photograph panned a few pixels at each step over a
// cycle of positions, drawn from a thread of its own until destroyed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class PanningPhoto {
public:
    // Throws std::runtime_error when the display cannot be opened.
    PanningPhoto(const std::string& display, int width, int height, std::chrono::milliseconds step);
    ~PanningPhoto();
    PanningPhoto(const PanningPhoto&) = delete;
    PanningPhoto& operator=(const PanningPhoto&) = delete;

private:
    void run();

    void* display = nullptr;  // Display*
    int width, height;
    std::chrono::milliseconds step;
    std::atomic<bool> stop{false};
    std::thread painter;
};
