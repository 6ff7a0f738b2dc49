#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// The time source of the recording's pacing: the player's real clock, or a
// virtual one in tests and benchmarks.
class PacingClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~PacingClock() = default;
    virtual TimePoint now() = 0;
    // Returns at the given time, or earlier once cancel() was called.
    virtual void sleepUntil(TimePoint until) = 0;
    // Ends the current and every later sleep at once (the player stops).
    virtual void cancel() = 0;
    // Ends the current sleep at once, or the next one when none is under
    // way (a pause, a seek, a new speed: the sleeper looks again at what it
    // waits for).
    virtual void interrupt() {}
};

// The steady clock, with sleeps that cancel() cuts short.
class SteadyPacingClock : public PacingClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleepUntil(TimePoint until) override {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, until, [this] { return cancelled || interrupted; });
        interrupted = false;
    }
    void cancel() override {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        wake.notify_all();
    }
    void interrupt() override {
        {
            std::lock_guard lock(mutex);
            interrupted = true;
        }
        wake.notify_all();
    }

private:
    std::mutex mutex;  // cancelled and interrupted, with wake
    std::condition_variable wake;
    bool cancelled = false;
    bool interrupted = false;
};
