#pragma once

#include "Player/PacingClock.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// A virtual clock: every sleep is recorded and passes at once, moving the
// clock to its end. With gate() set, a sleep blocks until release(). An
// interrupted sleep ends without moving the clock.
class FakePacingClock : public PacingClock {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex);
        return current;
    }
    void sleepUntil(TimePoint until) override {
        std::unique_lock lock(mutex);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - current).count());
        ++sleeping;
        changed.notify_all();
        changed.wait(lock, [this] { return !gated || releases > 0 || cancelled || interrupted; });
        --sleeping;
        if (interrupted) {
            interrupted = false;
            return;
        }
        if (releases > 0) --releases;
        if (until > current) current = until;
    }
    void cancel() override {
        std::lock_guard lock(mutex);
        cancelled = true;
        changed.notify_all();
    }
    void interrupt() override {
        std::lock_guard lock(mutex);
        interrupted = true;
        changed.notify_all();
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex);
        current += by;
    }
    void gate() {
        std::lock_guard lock(mutex);
        gated = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        ++releases;
        changed.notify_all();
    }
    // Waits until a sleep is under way.
    bool waitSleeping(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return sleeping > 0; });
    }
    std::vector<long long> recordedWaits() {
        std::lock_guard lock(mutex);
        return waits;
    }

private:
    std::mutex mutex;  // everything below
    std::condition_variable changed;
    TimePoint current{};
    std::vector<long long> waits;
    bool gated = false;
    bool cancelled = false;
    bool interrupted = false;
    int releases = 0;
    int sleeping = 0;
};
