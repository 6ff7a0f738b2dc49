// The keyboard filter without a display: which keys it takes from the
// desktop (a table of cases), and its thread: the grab follows the window's
// focus and the operator's switch, a refused grab is tried again, and the
// filter stops cleanly whatever the GUI does.
#include "support/LogCapture.h"
#include "winfront/KeyboardInputFilter.h"
#include "winfront/WinKeyMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Shared by the tests in turn, so text() can still hold lines of earlier ones. Each test calls
// this first, to have the capture in place before a filter writes its lines.
LogCapture& logs() {
    static LogCapture capture;
    return capture;
}

// Polls up to 500 times with 10 ms between, about five seconds, and looks once more after the last
// sleep. It serves states that another thread reaches in its own time and that waitSettled does
// not cover.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A GUI thread of its own that answers grab requests as a window system
// would, or refuses them, or never answers.
class FakeGrabber final : public KeyboardGrabber {
public:
    // A refusal is an answer, done(false); silence is no answer at all. The filter has to get past
    // both, in different ways.
    enum class Mode { grant, refuse, silent };

    // The thread starts in the constructor and uses the other members at once. That works because
    // gui is declared last and is therefore initialised after them; moving it up would let loop()
    // run on members that do not exist yet.
    FakeGrabber() : gui([this] { loop(); }) {}
    ~FakeGrabber() {
        {
            std::lock_guard guard(lock);
            // Set under the lock, so that the loop cannot miss it between testing its condition
            // and going to sleep. Requests still in the queue are answered before the loop ends.
            stopping = true;
        }
        changed.notify_all();
        gui.join();
    }

    // Called from the filter's side and only queues, so the answer comes later from the thread of
    // this class. The request is counted before the mode is looked at, which lets a test count
    // requests that get no answer.
    void requestGrab(bool grab, std::function<void(bool)> done) override {
        std::lock_guard guard(lock);
        ++requests;
        if (mode == Mode::silent) return;  // the GUI has gone: the answer is dropped
        pending.push_back({grab, std::move(done)});
        changed.notify_all();
    }
    void setMode(Mode m) {
        std::lock_guard guard(lock);
        mode = m;
    }
    // What the window system's side holds. KeyboardInputFilter::grabbed() tells what the filter
    // believes, and the tests compare the two.
    bool grabbed() {
        std::lock_guard guard(lock);
        return held;
    }
    int requestCount() {
        std::lock_guard guard(lock);
        return requests;
    }

private:
    struct Request {
        bool grab;
        std::function<void(bool)> done;
    };
    void loop() {
        std::unique_lock guard(lock);
        while (!stopping) {
            changed.wait(guard, [&] { return stopping || !pending.empty(); });
            while (!pending.empty()) {
                Request r = std::move(pending.front());
                pending.pop_front();
                // Giving the grab back works in refuse mode too; only taking it can fail. The mode
                // counts at the moment of the answer, not when the request was queued.
                const bool ok = !r.grab || mode == Mode::grant;
                if (ok) held = r.grab;
                // The callback runs without the lock: if it led back into requestGrab, it would
                // block for good on a mutex this thread already holds. The request was moved out
                // of the queue before, so the queue may change meanwhile.
                guard.unlock();
                r.done(ok);
                guard.lock();
            }
        }
    }

    std::mutex lock;  // everything below
    std::condition_variable changed;
    std::deque<Request> pending;
    Mode mode = Mode::grant;
    bool held = false;
    bool stopping = false;
    int requests = 0;
    std::thread gui;
};

class RecordingListener final : public KeyboardInputFilterListener {
public:
    explicit RecordingListener(std::vector<std::string>& out) : calls(out) {}
    void onMenuKey(bool down) override { note("menu", down); }
    void onControlLeft(bool down) override { note("control left", down); }
    void onControlRight(bool down) override { note("control right", down); }
    void onTab(bool down) override { note("tab", down); }
    void onWindowsLeft(bool down) override { note("windows left", down); }
    void onWindowsRight(bool down) override { note("windows right", down); }
    void onPrintScreen(bool down) override { note("print", down); }
    // Refers to the test's own list, so the calls can still be read after the listener has been
    // destroyed.
    std::vector<std::string>& calls;

private:
    void note(const char* what, bool down) { calls.push_back(std::string(what) + (down ? " down" : " up")); }
};

TEST(KeyboardInputFilterTest, DecidesWhichKeysItTakes) {
    logs();
    struct Case {
        const char* what;
        std::uint32_t virtualKey;
        bool down = true;
        bool alt = false;
        bool injected = false;
        bool filterTab = true;
        bool foreground = true;
        bool listenerAlive = true;
        // True means the key goes no further. A taken key need not reach the listener: Alt+Tab
        // without filterTab is taken with an empty list of calls, while a key that is not taken
        // has no calls and passes on.
        bool taken;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"left Windows key", vk::leftWindows, true, false, false, true, true, true, true, {"windows left down"}},
        {"right Windows key released",
         vk::rightWindows,
         false,
         false,
         false,
         true,
         true,
         true,
         true,
         {"windows right up"}},
        {"Menu key", vk::apps, true, false, false, true, true, true, true, {"menu down"}},
        {"Alt+Tab", vk::tab, true, true, false, true, true, true, true, {"tab down"}},
        {"Tab without Alt", vk::tab, true, false, false, true, true, true, false, {}},
        {"Alt+Tab without filterTab: kept from both", vk::tab, true, true, false, false, true, true, true, {}},
        {"Tab without Alt or filterTab", vk::tab, true, false, false, false, true, true, false, {}},
        {"injected Windows key", vk::leftWindows, true, false, true, true, true, true, false, {}},
        {"another window in front", vk::leftWindows, true, false, false, true, false, true, false, {}},
        {"an ordinary key", 0x41, true, false, false, true, true, true, false, {}},
        {"Print Screen", vk::snapshot, true, false, false, true, true, true, false, {}},
        {"listener gone", vk::leftWindows, true, false, false, true, true, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGrabber grabber;
        std::vector<std::string> calls;
        auto listener = std::make_shared<RecordingListener>(calls);
        // The filter gets only a weak pointer, so the reset below destroys the listener while the
        // filter is still running. The Windows key is then not taken, since nobody is left to
        // receive it.
        std::weak_ptr<KeyboardInputFilterListener> weak = listener;
        // Each row has its own grabber and filter. The filter keeps using the grabber until its
        // thread has ended, so it is declared later and destroyed first.
        KeyboardInputFilter filter(grabber, weak, c.filterTab, true);
        filter.setForeground(true);
        ASSERT_TRUE(filter.waitSettled(5s));
        // Every row starts from a grab that holds. A key that is not taken is then refused for the
        // row's own reason and not because the grab was missing.
        ASSERT_TRUE(filter.grabbed());
        // The foreground check of a single event; the grab follows later.
        if (!c.foreground) filter.setForeground(false);
        if (!c.listenerAlive) listener.reset();
        // No waitSettled comes between the change of foreground and this call: the filter must go
        // by the new state at once, even if the grab has not been given back yet.
        EXPECT_EQ(filter.filter({c.virtualKey, c.down, c.alt, c.injected}), c.taken);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(KeyboardInputFilterTest, NoGrabNoCapture) {
    logs();
    FakeGrabber grabber;
    std::vector<std::string> calls;
    auto listener = std::make_shared<RecordingListener>(calls);
    // View-only: the filter never grabs and takes nothing.
    KeyboardInputFilter disabled(grabber, listener, true, false);
    disabled.setForeground(true);
    ASSERT_TRUE(disabled.waitSettled(5s));
    EXPECT_FALSE(disabled.grabbed());
    // The disabled filter must not even ask; a request that was made and then refused would also
    // leave grabbed() false.
    EXPECT_EQ(grabber.requestCount(), 0);
    EXPECT_FALSE(disabled.filter({vk::leftWindows, true, false, false}));
    // Switched off by the operator: the grab goes and the keys pass.
    KeyboardInputFilter filter(grabber, listener, true, true);
    filter.setForeground(true);
    ASSERT_TRUE(filter.waitSettled(5s));
    EXPECT_TRUE(grabber.grabbed());
    filter.setOperatorEnabled(false);
    ASSERT_TRUE(filter.waitSettled(5s));
    EXPECT_FALSE(grabber.grabbed());
    EXPECT_FALSE(filter.filter({vk::leftWindows, true, false, false}));
    // Both filters share the listener, so the empty list speaks for the two keys tried above.
    EXPECT_TRUE(calls.empty());
}

TEST(KeyboardInputFilterTest, GrabFollowsFocusAndARefusedGrabIsTriedAgain) {
    logs();
    FakeGrabber grabber;
    // The empty weak pointer is enough here, as this test sends no keys through the filter.
    KeyboardInputFilter filter(grabber, {}, true, true);
    ASSERT_TRUE(filter.running());
    ASSERT_TRUE(filter.waitSettled(5s));
    EXPECT_FALSE(grabber.grabbed());  // no window active yet

    grabber.setMode(FakeGrabber::Mode::refuse);
    filter.setForeground(true);
    // A second request without any new focus event shows that the filter tries again by itself
    // after a refusal.
    ASSERT_TRUE(waitUntil([&] { return grabber.requestCount() >= 2; }));
    EXPECT_FALSE(filter.grabbed());
    EXPECT_TRUE(logs().contains("keyboard grab failed!"));
    grabber.setMode(FakeGrabber::Mode::grant);
    // Nothing but the grabber's mode has changed, so the grab can only come from one of the
    // repeated attempts.
    ASSERT_TRUE(waitUntil([&] { return filter.grabbed(); }));
    EXPECT_TRUE(grabber.grabbed());

    // Focus going back and forth quickly ends in the last state.
    for (int i = 0; i < 50; ++i) filter.setForeground(i % 2 == 0);
    ASSERT_TRUE(filter.waitSettled(5s));
    EXPECT_FALSE(filter.grabbed());
    EXPECT_FALSE(grabber.grabbed());
}

TEST(KeyboardInputFilterTest, StopsCleanlyWhateverTheGuiDoes) {
    logs();
    FakeGrabber grabber;
    {
        // Destroyed while grabbed: the grab is handed back, the thread ends.
        KeyboardInputFilter filter(grabber, {}, true, true);
        filter.setForeground(true);
        ASSERT_TRUE(filter.waitSettled(5s));
        ASSERT_TRUE(grabber.grabbed());
    }
    // The release is answered on the grabber's thread and may come after the filter's destructor
    // has returned, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return !grabber.grabbed(); }));
    const std::string log = logs().text();
    // Taken from the back, because filters of earlier tests may have left the same line. The
    // destructor's line has to follow it, which shows that the thread ended before the destructor
    // was through.
    const auto end = log.rfind("KeyboardInputFilter::execute - End");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(log.find("KeyboardInputFilter::~KeyboardInputFilter", end), std::string::npos);

    // A GUI that has gone never answers: the filter does not wait for it.
    grabber.setMode(FakeGrabber::Mode::silent);
    const auto started = std::chrono::steady_clock::now();
    {
        KeyboardInputFilter filter(grabber, {}, true, true);
        filter.setForeground(true);
        // Three requests without one answer show that the filter stops waiting for a reply and
        // asks again. It is then destroyed with no answer to its last request.
        ASSERT_TRUE(waitUntil([&] { return grabber.requestCount() >= 3; }));
    }
    // The limit covers the unanswered requests and the destructor together; a filter that waited
    // for the missing answer would not get here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
