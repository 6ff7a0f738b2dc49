#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Receives the keys the filter takes away from the desktop; true for a
// press, false for a release.
class KeyboardInputFilterListener {
public:
    virtual void onMenuKey(bool down) = 0;
    virtual void onControlLeft(bool down) = 0;
    virtual void onControlRight(bool down) = 0;
    virtual void onTab(bool down) = 0;
    virtual void onWindowsLeft(bool down) = 0;
    virtual void onWindowsRight(bool down) = 0;
    virtual void onPrintScreen(bool down) = 0;

protected:
    ~KeyboardInputFilterListener() = default;
};

// Installs and removes the keyboard grab on the GUI thread. requestGrab() only
// schedules: the answer (whether the grab is now in the wanted state) comes
// later through `done`, from any thread, or never when the GUI has gone.
class KeyboardGrabber {
public:
    virtual void requestGrab(bool grab, std::function<void(bool ok)> done) = 0;

protected:
    ~KeyboardGrabber() = default;
};

// Keeps the keys the desktop would act on (the Windows keys, the Menu key,
// Alt+Tab) for the remote side while a viewer window is active.
//
// Its thread owns the grab: it takes it while the filter is enabled (not in
// view-only mode, not switched off by the operator) and a viewer window is
// active with no menu open, releases it otherwise, and tries again every
// half second while a wanted grab fails (another program may hold the
// keyboard). The decisions about single key events run on the thread that
// receives them (the GUI thread), so captured keys keep their order with
// the other keys.
class KeyboardInputFilter {
public:
    struct KeyEvent {
        std::uint32_t virtualKey = 0;
        bool down = false;
        bool altDown = false;
        bool injected = false;  // made by other software, not typed
    };

    // Starts the thread. Tab goes into the pass-through list when
    // filterTab is false; the grab is never taken when enabled is false.
    KeyboardInputFilter(KeyboardGrabber& grabber, std::weak_ptr<KeyboardInputFilterListener> listener, bool filterTab,
                        bool enabled);
    // Releases the grab (when the GUI still answers) and joins the thread.
    virtual ~KeyboardInputFilter();
    KeyboardInputFilter(const KeyboardInputFilter&) = delete;
    KeyboardInputFilter& operator=(const KeyboardInputFilter&) = delete;

    // A viewer window has the keyboard focus (no menu of its own open).
    void setForeground(bool foreground);
    // The operator's switch; on at start.
    void setOperatorEnabled(bool on);
    bool operatorEnabled() const { return userEnabled; }

    // Whether the key was taken: nothing else may see it. A taken key was
    // handed to the listener, except a pass-through key the filter would
    // otherwise take (Alt+Tab without filterTab): the grab keeps it from
    // the desktop, and the agent is not to have it either. Keys that pass
    // go on to the ordinary key path.
    bool filter(const KeyEvent& event);

    // The grab as the thread last saw it confirmed.
    bool grabbed() const { return installed; }
    bool running() const { return isRunning; }
    // Blocks until the thread has nothing left to change (for tests).
    bool waitSettled(std::chrono::milliseconds timeout);

    static constexpr std::chrono::milliseconds retryInterval{500};

private:
    void execute();
    bool wanted() const { return hookEnabled && userEnabled && foreground; }
    void wake();

    KeyboardGrabber& grabber;
    const std::weak_ptr<KeyboardInputFilterListener> hookListener;
    const std::vector<std::uint32_t> passThroughKeys;  // never captured
    const bool hookEnabled;

    std::atomic<bool> isRunning{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> userEnabled{true};
    std::atomic<bool> foreground{false};
    std::atomic<bool> installed{false};

    // Shared with the answers of the grabber, which may come after the
    // filter has gone.
    struct Signal {
        std::mutex lock;  // the fields below
        std::condition_variable changed;
        bool dirty = true;
        int answersPending = 0;
        bool lastAnswer = false;
        bool answered = false;
        bool settled = false;
    };
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    std::thread thread;  // last: starts once everything above exists
};
