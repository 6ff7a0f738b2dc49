#include "core/InputQueue.h"

#include <utility>

InputQueue::Result InputQueue::pushKey(std::uint32_t keysym, bool down) {
    Event event;
    event.kind = Event::Kind::key;
    event.keysym = keysym;
    event.down = down;
    return push(std::move(event));
}

InputQueue::Result InputQueue::pushPointer(int x, int y, std::uint8_t buttons) {
    std::lock_guard guard(lock);
    if (closed) return Result::closed;
    const bool move = pointerSeen && buttons == lastButtons;
    pointerSeen = true;
    lastButtons = buttons;
    // Only a move replaces a move: a press or a release keeps its place.
    if (move && !events.empty() && events.back().kind == Event::Kind::pointer && events.back().move) {
        events.back().x = x;
        events.back().y = y;
        return Result::queued;
    }
    if (events.size() >= eventLimit) return Result::full;
    Event event;
    event.kind = Event::Kind::pointer;
    event.x = x;
    event.y = y;
    event.buttons = buttons;
    event.move = move;
    events.push_back(std::move(event));
    ready.notify_one();
    return Result::queued;
}

InputQueue::Result InputQueue::pushClipboard(std::string text) {
    Event event;
    event.kind = Event::Kind::clipboard;
    event.text = std::move(text);
    return push(std::move(event));
}

InputQueue::Result InputQueue::pushCommand(Command command) {
    Event event;
    event.kind = Event::Kind::command;
    event.command = std::move(command);
    return push(std::move(event));
}

InputQueue::Result InputQueue::push(Event event) {
    std::lock_guard guard(lock);
    if (closed) return Result::closed;
    if (events.size() >= eventLimit || event.text.size() > textLimit - textBytes) return Result::full;
    textBytes += event.text.size();
    events.push_back(std::move(event));
    ready.notify_one();
    return Result::queued;
}

bool InputQueue::pop(Event& event) {
    std::unique_lock guard(lock);
    ready.wait(guard, [this] { return closed || !events.empty(); });
    if (closed) return false;
    event = std::move(events.front());
    events.pop_front();
    textBytes -= event.text.size();
    return true;
}

void InputQueue::close() {
    std::lock_guard guard(lock);
    closed = true;
    events.clear();
    textBytes = 0;
    ready.notify_all();
}

void InputQueue::reopen() {
    std::lock_guard guard(lock);
    closed = false;
    events.clear();
    textBytes = 0;
    pointerSeen = false;
}

std::size_t InputQueue::size() const {
    std::lock_guard guard(lock);
    return events.size();
}
