#include "winfront/GuiCallQueue.h"

#include <memory>

GuiCallQueue::GuiCallQueue(std::function<void()> wakeLoop) : wake(std::move(wakeLoop)) {}

bool GuiCallQueue::post(std::function<void()> fn) {
    std::lock_guard guard(lock);
    if (closed) return false;
    calls.push_back(std::move(fn));
    if (!wakePending) {
        wakePending = true;
        if (wake) wake();
    }
    changed.notify_all();
    return true;
}

bool GuiCallQueue::sendAndWait(std::function<void()> fn) {
    if (isGuiThread()) {
        fn();
        return true;
    }
    // The flag outlives this frame: a call still queued when close() drops it
    // is simply destroyed.
    auto finished = std::make_shared<bool>(false);
    std::unique_lock guard(lock);
    if (closed) return false;
    calls.push_back([this, fn = std::move(fn), finished] {
        fn();
        std::lock_guard done(lock);
        *finished = true;
        changed.notify_all();
    });
    if (!wakePending) {
        wakePending = true;
        if (wake) wake();
    }
    changed.notify_all();
    changed.wait(guard, [&] { return *finished || closed; });
    return *finished;
}

void GuiCallQueue::runPending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(lock);
        wakePending = false;
        if (closed) return;
        batch.swap(calls);
    }
    for (auto& call : batch) {
        if (isClosed()) return;
        call();
    }
}

int GuiCallQueue::loop() {
    for (;;) {
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return !calls.empty() || quitRequested || closed; });
            if (quitRequested || closed) return quitCode;
        }
        runPending();
    }
}

void GuiCallQueue::quit(int code) {
    std::lock_guard guard(lock);
    if (quitRequested) return;
    quitRequested = true;
    quitCode = code;
    changed.notify_all();
}

void GuiCallQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(lock);
        closed = true;
        dropped.swap(calls);
        changed.notify_all();
    }
    // Destroyed outside the lock: a dropped call may hold objects whose
    // destructors post again (and are refused).
}

bool GuiCallQueue::isClosed() const {
    std::lock_guard guard(lock);
    return closed;
}
