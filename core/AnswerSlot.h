#pragma once

#include <future>
#include <mutex>

// A one-shot answer that one thread waits for and another gives. A second
// answer is ignored; renew() starts over for the next question.
class AnswerSlot {
public:
    AnswerSlot() { future = promise.get_future(); }

    // Replaces the slot with a fresh one (an answer given meanwhile is
    // discarded) and returns the future to wait on.
    std::shared_future<bool> renew() {
        std::lock_guard lock(mutex);
        promise = std::promise<bool>();
        settled = false;
        future = promise.get_future();
        return future;
    }

    // The future of the current question (an answer may already be there).
    std::shared_future<bool> current() {
        std::lock_guard lock(mutex);
        return future;
    }

    void settle(bool value) {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        promise.set_value(value);
    }

private:
    std::mutex mutex;  // settle() and renew() come from different threads
    std::promise<bool> promise;
    std::shared_future<bool> future;
    bool settled = false;
};
