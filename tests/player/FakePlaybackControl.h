#pragma once

#include "Player/PlaybackControl.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A playback control for the front end's tests: records the requests as
// text ("seek 1200") and answers with the state the test set. The GUI
// thread calls it, the test's thread reads it.
class FakePlaybackControl final : public PlaybackControl {
public:
    void setPaused(bool paused) override { note("setPaused " + std::to_string(paused)); }
    void togglePaused() override { note("togglePaused"); }
    void slower() override { note("slower"); }
    void faster() override { note("faster"); }
    void setSpeedIndex(int index) override { note("setSpeedIndex " + std::to_string(index)); }
    void step() override { note("step"); }
    void seek(std::int64_t ms) override { note("seek " + std::to_string(ms)); }
    void seekBy(std::int64_t deltaMs) override { note("seekBy " + std::to_string(deltaMs)); }
    State state() const override {
        std::lock_guard guard(lock);
        ++stateReads;
        return scripted;
    }

    void script(State state) {
        std::lock_guard guard(lock);
        scripted = state;
    }
    // The requests made since the last call.
    std::vector<std::string> takeCalls() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }
    std::vector<std::string> peekCalls() const {
        std::lock_guard guard(lock);
        return calls;
    }
    // How often the state was read: a front end that shows it reads it.
    int stateReadCount() const {
        std::lock_guard guard(lock);
        return stateReads;
    }

private:
    void note(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }

    mutable std::mutex lock;
    State scripted;
    std::vector<std::string> calls;
    mutable int stateReads = 0;
};
