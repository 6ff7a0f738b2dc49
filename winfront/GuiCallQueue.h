#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Calls from any thread to the GUI thread: posted ones, and sent ones whose
// caller waits until the GUI thread has run them. Closing the queue drops
// what has not run and releases every waiting caller, so no thread waits
// for a GUI that has gone.
//
// A window system runs the calls with runPending() from its own loop, woken
// by the `wake` function (called under the queue's lock whenever a call is
// queued and no wake is outstanding; it must only schedule, never run), or
// uses loop() when it has no loop of its own.
class GuiCallQueue {
public:
    explicit GuiCallQueue(std::function<void()> wake = {});
    GuiCallQueue(const GuiCallQueue&) = delete;
    GuiCallQueue& operator=(const GuiCallQueue&) = delete;

    // The calling thread becomes the GUI thread.
    void bindToCurrentThread() { guiThread = std::this_thread::get_id(); }
    bool isGuiThread() const { return guiThread.load() == std::this_thread::get_id(); }

    bool post(std::function<void()> fn);
    bool sendAndWait(std::function<void()> fn);

    // GUI thread: runs the calls queued so far.
    void runPending();
    // GUI thread, for window systems without a loop of their own: runs calls
    // until quit() and returns its code (at once when quit came first).
    int loop();
    void quit(int code);

    // Drops pending calls and refuses new ones; waiting callers return false.
    void close();
    bool isClosed() const;

private:
    std::atomic<std::thread::id> guiThread{};
    std::function<void()> wake;
    mutable std::mutex lock;  // the queue and the flags below
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool wakePending = false;
    bool closed = false;
    bool quitRequested = false;
    int quitCode = 0;
};
