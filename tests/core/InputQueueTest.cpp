// The queue between the window and the session's sender: order, coalescing
// of moves, the bounds, and closing.
#include "core/InputQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using Kind = InputQueue::Event::Kind;
using Result = InputQueue::Result;

// What the sender would write, one short line per event.
std::vector<std::string> drain(InputQueue& queue) {
    std::vector<std::string> out;
    const std::size_t n = queue.size();
    InputQueue::Event e;
    for (std::size_t i = 0; i < n && queue.pop(e); ++i) {
        switch (e.kind) {
        case Kind::key: out.push_back("key " + std::to_string(e.keysym) + (e.down ? " down" : " up")); break;
        case Kind::pointer:
            out.push_back("pointer " + std::to_string(e.x) + "," + std::to_string(e.y) + " " +
                          std::to_string(e.buttons));
            break;
        case Kind::clipboard: out.push_back("clipboard " + e.text); break;
        case Kind::command: out.push_back("command"); break;
        }
    }
    return out;
}

TEST(InputQueueTest, MovesCoalesceButPressesReleasesKeysAndTextKeepTheirPlace) {
    InputQueue q;
    q.reopen();
    q.pushPointer(1, 1, 0);
    q.pushPointer(2, 2, 0);  // a move after the first event: queued
    q.pushPointer(3, 3, 0);  // replaces the move before it
    q.pushPointer(4, 4, 1);  // press
    q.pushPointer(5, 5, 1);  // move while pressed
    q.pushPointer(6, 6, 1);
    q.pushKey(0x61, true);
    q.pushPointer(7, 7, 1);  // after a key: cannot merge across it
    q.pushPointer(8, 8, 0);  // release, kept where it happened
    q.pushPointer(9, 9, 0);  // a move after a release does not move the release
    q.pushClipboard("text");
    q.pushKey(0x61, false);
    q.pushCommand([](RfbClient&) { return true; });
    EXPECT_EQ(drain(q), (std::vector<std::string>{"pointer 1,1 0", "pointer 3,3 0", "pointer 4,4 1", "pointer 6,6 1",
                                                  "key 97 down", "pointer 7,7 1", "pointer 8,8 0", "pointer 9,9 0",
                                                  "clipboard text", "key 97 up", "command"}));
}

TEST(InputQueueTest, AMoveTakenBySenderIsNotChangedAfterwards) {
    InputQueue q;
    q.reopen();
    q.pushPointer(1, 1, 0);
    q.pushPointer(2, 2, 0);
    InputQueue::Event e;
    ASSERT_TRUE(q.pop(e));
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.x, 2);
    q.pushPointer(3, 3, 0);  // nothing waits: a new event
    EXPECT_EQ(drain(q), std::vector<std::string>{"pointer 3,3 0"});
}

TEST(InputQueueTest, AFullQueueRefusesInsteadOfDroppingOrWaiting) {
    InputQueue q(3, 10);
    q.reopen();
    EXPECT_EQ(q.pushKey(1, true), Result::queued);
    EXPECT_EQ(q.pushClipboard("0123456789"), Result::queued);
    EXPECT_EQ(q.pushClipboard("x"), Result::full) << "text beyond the byte bound";
    EXPECT_EQ(q.pushKey(1, false), Result::queued);
    EXPECT_EQ(q.pushKey(2, true), Result::full) << "events beyond the count bound";
    EXPECT_EQ(q.pushPointer(5, 5, 1), Result::full);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"key 1 down", "clipboard 0123456789", "key 1 up"}));
    // Room again once the sender took them.
    EXPECT_EQ(q.pushClipboard("0123456789"), Result::queued);
}

TEST(InputQueueTest, ClosingWakesTheSenderAndRefusesInputUntilReopened) {
    InputQueue q;
    EXPECT_EQ(q.pushKey(1, true), Result::closed) << "no session yet";
    q.reopen();
    auto sender = std::async(std::launch::async, [&q] {
        InputQueue::Event e;
        return q.pop(e);
    });
    q.close();
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(q.pushPointer(1, 1, 0), Result::closed);
    q.reopen();
    EXPECT_EQ(q.pushKey(1, true), Result::queued);
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
