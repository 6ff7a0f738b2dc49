#include "winfront/KeyboardInputFilter.h"

#include "logging/Logger.h"
#include "winfront/WinKeyMap.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {

const std::string channel = "KeyboardInputFilter";

}  // namespace

KeyboardInputFilter::KeyboardInputFilter(KeyboardGrabber& grabberToUse,
                                         std::weak_ptr<KeyboardInputFilterListener> listener, bool filterTab,
                                         bool enabled)
    : grabber(grabberToUse),
      hookListener(std::move(listener)),
      passThroughKeys(filterTab ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{vk::tab}),
      hookEnabled(enabled) {
    logInfo(channel, "KeyboardInputFilter::KeyboardInputFilter");
    try {
        isRunning = true;
        thread = std::thread([this] {
            execute();
            isRunning = false;
        });
    } catch (const std::system_error& e) {
        // Without the thread no grab is ever taken; keys still reach the window.
        isRunning = false;
        logWarning(channel, (boost::format("unable to start the keyboard thread (%1%)") % e.what()).str());
    }
}

KeyboardInputFilter::~KeyboardInputFilter() {
    stopRequested = true;
    wake();
    if (thread.joinable()) thread.join();
    logInfo(channel, "KeyboardInputFilter::~KeyboardInputFilter");
}

void KeyboardInputFilter::wake() {
    std::lock_guard guard(signal->lock);
    signal->dirty = true;
    signal->settled = false;
    signal->changed.notify_all();
}

void KeyboardInputFilter::setForeground(bool value) {
    if (foreground.exchange(value) != value) wake();
}

void KeyboardInputFilter::setOperatorEnabled(bool on) {
    if (userEnabled.exchange(on) != on) wake();
}

bool KeyboardInputFilter::waitSettled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(signal->lock);
    return signal->changed.wait_for(lock, timeout, [&] { return (signal->settled && !signal->dirty) || !isRunning; });
}

void KeyboardInputFilter::execute() {
    logInfo(channel, "KeyboardInputFilter::execute");
    const auto s = signal;
    std::unique_lock lock(s->lock);
    while (!stopRequested) {
        s->dirty = false;
        const bool want = wanted();
        if (want == installed) {
            s->settled = true;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->dirty || stopRequested.load(); });
            continue;
        }
        logInfo(channel, want ? "starting keyboard grab..." : "stop keyboard grab");
        s->answered = false;
        lock.unlock();
        grabber.requestGrab(want, [s](bool ok) {
            std::lock_guard guard(s->lock);
            s->lastAnswer = ok;
            s->answered = true;
            s->changed.notify_all();
        });
        lock.lock();
        s->changed.wait(lock, [&] { return s->answered || stopRequested.load(); });
        if (stopRequested) break;
        if (s->lastAnswer) {
            installed = want;
            continue;
        }
        if (!want) {
            // A grab that cannot be released is gone with its window.
            installed = false;
            continue;
        }
        logWarning(channel, "keyboard grab failed! (err = refused)");
        s->changed.wait_for(lock, retryInterval, [&] { return s->dirty || stopRequested.load(); });
        // A retry needs no new reason: the loop asks again.
        s->dirty = true;
    }
    const bool release = installed.exchange(false);
    lock.unlock();
    if (release) grabber.requestGrab(false, [](bool) {});
    logInfo(channel, "KeyboardInputFilter::execute - End");
}

bool KeyboardInputFilter::filter(const KeyEvent& event) {
    if (!installed || event.injected) return false;
    if (!foreground) return false;
    const bool capturable = (event.virtualKey == vk::tab && event.altDown) || event.virtualKey == vk::leftWindows ||
                            event.virtualKey == vk::rightWindows || event.virtualKey == vk::apps;
    if (!capturable) return false;
    if (std::find(passThroughKeys.begin(), passThroughKeys.end(), event.virtualKey) != passThroughKeys.end())
        return true;
    const auto listener = hookListener.lock();
    if (!listener) return false;
    switch (event.virtualKey) {
    case vk::tab:
        listener->onTab(event.down);
        break;
    case vk::leftWindows:
        listener->onWindowsLeft(event.down);
        break;
    case vk::rightWindows:
        listener->onWindowsRight(event.down);
        break;
    default:
        listener->onMenuKey(event.down);
        break;
    }
    return true;
}
