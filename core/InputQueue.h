#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

struct RfbClient;

// The operator's input on its way to the agent. The window's thread puts
// events in and never waits; the session's sender takes them out in order
// and writes them to the socket, where it may wait for a slow agent.
//
// Bounded: at most maxEvents events and maxTextBytes of clipboard text wait
// at a time. Key, clipboard and command events are never dropped or
// reordered: when the queue is full the event is refused and the caller ends
// the session, since an agent that lets that much input pile up is not
// reading. A pointer move that follows another move still waiting replaces
// its position, so a moving mouse costs one event however fast it moves.
class InputQueue {
public:
    // Sends one protocol message (a private command, an update request)
    // from the sender's thread; false when the write failed.
    using Command = std::function<bool(RfbClient& client)>;

    struct Event {
        enum class Kind : std::uint8_t { key, pointer, clipboard, command };
        Kind kind = Kind::key;
        std::uint32_t keysym = 0;
        bool down = false;
        int x = 0, y = 0;
        std::uint8_t buttons = 0;
        // A pointer event whose buttons are those of the pointer event
        // before it: a move, which a later move may replace.
        bool move = false;
        std::string text;
        Command command;
    };

    enum class Result : std::uint8_t { queued, full, closed };

    static constexpr std::size_t defaultMaxEvents = 4096;
    static constexpr std::size_t defaultMaxTextBytes = 64u << 20;

    explicit InputQueue(std::size_t maxEvents = defaultMaxEvents, std::size_t maxTextBytes = defaultMaxTextBytes)
        : eventLimit(maxEvents), textLimit(maxTextBytes) {}
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    Result pushKey(std::uint32_t keysym, bool down);
    Result pushPointer(int x, int y, std::uint8_t buttons);
    Result pushClipboard(std::string text);
    Result pushCommand(Command command);

    // Waits for the next event; false once the queue is closed.
    bool pop(Event& event);
    // Refuses new events and wakes the sender; what still waits is dropped
    // (the session it was meant for is over).
    void close();
    // Accepts events again (a new session), starting empty.
    void reopen();
    std::size_t size() const;

private:
    Result push(Event event);

    const std::size_t eventLimit;
    const std::size_t textLimit;
    mutable std::mutex lock;  // everything below, between the window and the sender
    std::condition_variable ready;
    std::deque<Event> events;
    std::size_t textBytes = 0;
    bool closed = true;  // until a session opens it
    // The buttons of the last pointer event queued, to tell moves apart.
    std::uint8_t lastButtons = 0;
    bool pointerSeen = false;
};
