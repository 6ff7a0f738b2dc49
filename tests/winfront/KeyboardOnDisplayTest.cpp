// The keyboard and the clipboard of the real opview on an X display (ctest
// runs this under Xvfb with a window manager and a German layout): keys
// typed with xdotool reach the demo agent as the right keysyms, the grab
// takes Alt+Tab until the operator switches it off, losing the focus
// releases held keys, and clipboard text travels both ways.
#include "X11Desktop.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

namespace {

constexpr auto patience = 10s;

struct Key {
    std::uint32_t keysym;
    bool down;
    bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Key& k) {
    return out << "{0x" << std::hex << k.keysym << std::dec << (k.down ? " down}" : " up}");
}

Key down(std::uint32_t keysym) { return {keysym, true}; }
Key up(std::uint32_t keysym) { return {keysym, false}; }
// A key pressed and released on its own.
std::vector<Key> tap(std::uint32_t keysym) { return {down(keysym), up(keysym)}; }
// A modifier held around a key, as xdotool types it: the modifier goes up first.
std::vector<Key> chord(std::uint32_t modifier, std::uint32_t keysym) {
    return {down(modifier), down(keysym), up(modifier), up(keysym)};
}
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the agent received from the viewer.
class Inbox {
public:
    void take(const testagent::ClientMessage& m) {
        std::lock_guard guard(lock);
        if (m.type == testagent::clientKeyEvent)
            keys.push_back({m.keysym, m.down});
        else
            texts.push_back(m.text);
    }
    std::size_t keyCount() {
        std::lock_guard guard(lock);
        return keys.size();
    }
    // The keys from `from` on, once `count` of them arrived and no more came
    // for a moment.
    std::vector<Key> keysFrom(std::size_t from, std::size_t count) {
        X11Desktop::waitUntil([&] { return keyCount() >= from + count; }, 5s);
        std::this_thread::sleep_for(300ms);
        std::lock_guard guard(lock);
        return {keys.begin() + static_cast<std::ptrdiff_t>(std::min(from, keys.size())), keys.end()};
    }
    std::vector<std::string> clipboardTexts() {
        std::lock_guard guard(lock);
        return texts;
    }

private:
    std::mutex lock;  // keys, texts: written by the agent's session thread
    std::vector<Key> keys;
    std::vector<std::string> texts;
};

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

bool haveXclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

class KeyboardOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("keyboarddisplaytest");
    }

    void SetUp() override {
        if (!desktop.connected()) GTEST_SKIP() << "no X display: these tests run under xvfb-run (see ctest)";
        if (!haveXdotool()) GTEST_SKIP() << "xdotool missing";
        // A layout with AltGr and dead keys.
        if (std::system("setxkbmap de") != 0) GTEST_SKIP() << "setxkbmap cannot set a German layout";
    }

    void TearDown() override {
        if (viewer && mainWindow) {
            // Closing the window ends the viewer cleanly.
            desktop.requestClose(*mainWindow);
            EXPECT_EQ(viewer->wait(10s), std::optional<int>(0));
        }
    }

    // The demo agent with the capabilities given, a viewer connected to it,
    // and its window active.
    void startSession(std::uint8_t unicodeKeyboard, std::uint8_t unicodeClipboard) {
        demoagent::AgentOptions options;
        options.width = 640;
        options.height = 480;
        options.framesPerSecond = 5;
        options.log = [](const std::string&) {};
        options.capabilities = {1, 0, unicodeKeyboard, unicodeClipboard};
        options.onInput = [this](const testagent::ClientMessage& m) { inbox.take(m); };
        options.clipboard = outbox;
        agent = std::make_unique<demoagent::DemoAgent>(options);
        agent->start();
        viewer = std::make_unique<ViewerProcess>(
            OPVIEW_PATH, std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller.port()),
                                                  "--color", "100"});
        ASSERT_TRUE(controller.acceptViewer(patience));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), std::uint16_t(agent->port()))));
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, patience));
        ASSERT_TRUE(X11Desktop::waitUntil(
            [&] { return (mainWindow = desktop.findWindow("HelmixViewer")).has_value(); }, patience));
        std::this_thread::sleep_for(300ms);  // the controlling side's answer makes the viewer forward keys
        activate(*mainWindow);
        ASSERT_TRUE(X11Desktop::waitUntil([&] { return keyboardHeldByViewer(); }, 5s)) << "the viewer took no grab";
    }

    void activate(std::uint64_t window) { ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(window))); }
    std::uint64_t activeWindow() { return std::strtoull(run("xdotool getactivewindow").c_str(), nullptr, 10); }

    bool keyboardHeldByViewer() { return desktop.keyboardGrabbedElsewhere(); }

    // The keys that reach the agent while xdotool types `keys`.
    std::vector<Key> typed(const std::string& keys, std::size_t expected) {
        const std::size_t mark = inbox.keyCount();
        EXPECT_TRUE(xdotool("key --clearmodifiers " + keys));
        return inbox.keysFrom(mark, expected);
    }

    X11Desktop desktop;
    TempDir dir;
    ScopedWorkingDirectory inDir{dir.path()};
    ControlServer controller;
    Inbox inbox;
    std::shared_ptr<demoagent::ClipboardOutbox> outbox = std::make_shared<demoagent::ClipboardOutbox>();
    std::unique_ptr<demoagent::DemoAgent> agent;
    std::unique_ptr<ViewerProcess> viewer;
    std::optional<std::uint64_t> mainWindow;
};

TEST_F(KeyboardOnDisplay, TypedKeysReachTheAgentAsKeysyms) {
    ASSERT_NO_FATAL_FAILURE(startSession(1, 1));
    EXPECT_THAT(typed("a", 2), ElementsAreArray(tap(0x61)));
    EXPECT_THAT(typed("shift+a", 4), ElementsAreArray(chord(0xFFE1, 0x41)));
    // AltGr+q on the German layout is '@'; AltGr itself is the right Alt.
    EXPECT_THAT(typed("ISO_Level3_Shift+q", 4),
                ElementsAreArray(chord(0xFFEA, 0x40)));
    // The dead circumflex (the key left of 1) sends its spacing character;
    // the agent's own layout composes.
    EXPECT_THAT(typed("49 e", 4), ElementsAreArray(tap(0x5E) + tap(0x65)));
    // Ctrl+C: Control and a small c.
    EXPECT_THAT(typed("ctrl+c", 4),
                ElementsAreArray(chord(0xFFE3, 0x63)));
    EXPECT_THAT(typed("ISO_Level3_Shift+e", 4),
                ElementsAreArray(chord(0xFFEA, 0x20AC)));
    // Function and keypad keys.
    EXPECT_THAT(typed("F5 KP_Add KP_Enter KP_Multiply Return", 10),
                ElementsAreArray(tap(0xFFC2) + tap(0xFFAB) + tap(0xFF0D) + tap(0xFFAA) + tap(0xFF0D)));
    // Alt+F4 belongs to the agent while the grab is on: the window stays.
    EXPECT_THAT(typed("alt+F4", 4),
                ElementsAreArray(chord(0xFFE9, 0xFFC1)));
    EXPECT_TRUE(desktop.findWindow("HelmixViewer"));
}

TEST_F(KeyboardOnDisplay, EuroSignIsALetterEForAnAgentWithoutUnicodeKeyboard) {
    ASSERT_NO_FATAL_FAILURE(startSession(0, 1));
    EXPECT_THAT(typed("ISO_Level3_Shift+e", 4),
                ElementsAreArray(chord(0xFFEA, 0x65)));
}

TEST_F(KeyboardOnDisplay, GrabTakesAltTabUntilSwitchedOffAndFocusLossReleasesKeys) {
    const std::uint64_t other = desktop.createHostWindow(300, 200);
    ASSERT_NO_FATAL_FAILURE(startSession(1, 1));
    // Alt+Tab goes to the agent; the desktop does not switch windows.
    EXPECT_THAT(typed("alt+Tab", 4),
                ElementsAreArray(chord(0xFFE9, 0xFF09)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(activeWindow(), *mainWindow);
    // Super too.
    EXPECT_THAT(typed("super", 2), ElementsAreArray(tap(0xFFEB)));

    // Shift+F8 switches the grab off (Shift itself still reaches the agent).
    EXPECT_THAT(typed("shift+F8", 2), ElementsAreArray(tap(0xFFE1)));
    ASSERT_TRUE(X11Desktop::waitUntil([&] { return !keyboardHeldByViewer(); }, 5s)) << "the grab stayed";
    // Alt+Tab is the desktop's again: the window manager switches, and Alt,
    // held when the viewer lost the focus, is released on the agent.
    const std::size_t mark = inbox.keyCount();
    ASSERT_TRUE(xdotool("key --clearmodifiers alt+Tab"));
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return activeWindow() != *mainWindow; }, 5s))
        << "Alt+Tab did not switch windows";
    EXPECT_THAT(inbox.keysFrom(mark, 2), ElementsAreArray(tap(0xFFE9)));

    // A modifier held while the focus goes elsewhere is released on the agent.
    activate(*mainWindow);
    const std::size_t held = inbox.keyCount();
    ASSERT_TRUE(xdotool("keydown Control_L"));
    EXPECT_THAT(inbox.keysFrom(held, 1), ElementsAreArray({down(0xFFE3)}));
    activate(other);
    EXPECT_THAT(inbox.keysFrom(held, 2), ElementsAreArray({down(0xFFE3), up(0xFFE3)}));
    ASSERT_TRUE(xdotool("keyup Control_L"));
}

TEST_F(KeyboardOnDisplay, ClipboardTextTravelsBothWays) {
    if (!haveXclip()) GTEST_SKIP() << "xclip missing";
    ASSERT_NO_FATAL_FAILURE(startSession(1, 1));
    // From the agent: UTF-8 with CR LF arrives with LF.
    outbox->put("caf\xC3\xA9\r\nzweite Zeile \xF0\x9F\x98\x80");
    EXPECT_TRUE(X11Desktop::waitUntil(
        [&] { return run("xclip -o -selection clipboard 2>/dev/null") == "caf\xC3\xA9\nzweite Zeile \xF0\x9F\x98\x80"; },
        5s))
        << run("xclip -o -selection clipboard");
    // The viewer's own write does not go back to the agent.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(inbox.clipboardTexts().empty());

    // To the agent: without CR, UTF-8.
    ASSERT_EQ(std::system("printf 'eins\\r\\nzwei \\303\\274' | xclip -selection clipboard"), 0);
    EXPECT_TRUE(X11Desktop::waitUntil([&] { return !inbox.clipboardTexts().empty(); }, 5s));
    EXPECT_THAT(inbox.clipboardTexts(), ElementsAreArray({std::string("eins\nzwei \xC3\xBC")}));
}

}  // namespace
