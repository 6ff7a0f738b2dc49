// Calls into the GUI thread: posted, sent and waited for, and what closing
// does to callers that wait.
#include "winfront/GuiCallQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace std::chrono_literals;

namespace {

TEST(GuiCallQueueTest, CallsRunOnTheGuiThreadInOrder) {
    GuiCallQueue queue;
    std::vector<std::string> seen;
    std::thread::id guiId;
    std::thread gui([&] {
        queue.bindToCurrentThread();
        guiId = std::this_thread::get_id();
        EXPECT_EQ(queue.loop(), 7);
    });
    std::thread::id ranOn;
    queue.post([&] { seen.push_back("posted"); });
    ASSERT_TRUE(queue.sendAndWait([&] {
        seen.push_back("sent");
        ranOn = std::this_thread::get_id();
        // On the GUI thread a send runs at once instead of waiting for itself.
        EXPECT_TRUE(queue.sendAndWait([&] { seen.push_back("nested"); }));
    }));
    EXPECT_THAT(seen, ::testing::ElementsAre("posted", "sent", "nested"));
    queue.post([&] { queue.quit(7); });
    gui.join();
    EXPECT_EQ(ranOn, guiId);
}

TEST(GuiCallQueueTest, QuitBeforeTheLoopEndsItAtOnce) {
    GuiCallQueue queue;
    queue.quit(3);
    EXPECT_EQ(queue.loop(), 3);
}

TEST(GuiCallQueueTest, ClosingReleasesEveryWaitingCaller) {
    GuiCallQueue queue;
    queue.bindToCurrentThread();  // this thread is the GUI, and never runs the calls
    bool ran = false;
    auto waiting = std::async(std::launch::async, [&] { return queue.sendAndWait([&] { ran = true; }); });
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(queue.post([] {}));
    auto late = std::async(std::launch::async, [&] { return queue.sendAndWait([] {}); });
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(late.get());
}

TEST(GuiCallQueueTest, WakeIsAskedOnceUntilTheCallsRan) {
    int wakes = 0;
    GuiCallQueue queue([&] { ++wakes; });
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 1);
    queue.bindToCurrentThread();
    queue.runPending();
    queue.post([] {});
    EXPECT_EQ(wakes, 2);
}

}  // namespace
