// Keys and clipboard text over a real connection: the display-free viewer
// against a scripted agent. The euro sign with and without the agent's
// Unicode keyboard, the menu's modifier commands, and clipboard text both
// ways with both clipboard capabilities.
#include "SessionHarness.h"
#include "winfront/NativeKeys.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint16_t capabilitiesMessage = 134;

struct Key {
    std::uint32_t keysym;
    bool down;
    bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Key& k) {
    return out << "{0x" << std::hex << k.keysym << std::dec << (k.down ? " down}" : " up}");
}

class KeyboardSessionTest : public SessionTest {
protected:
    void SetUp() override {
        session = std::make_unique<LiveSession>();
        ASSERT_TRUE(session->readyAsked());
        ASSERT_TRUE(session->connected());
    }

    AgentConnection& agent() { return *session->connection; }
    DisplayFreeViewer& viewer() { return session->viewer(); }
    RecordingWindowSystem& windows() { return viewer().windowSystem(); }

    void onGui(std::function<void()> fn) { ASSERT_TRUE(windows().sendAndWait(std::move(fn))); }
    // A key with its characters typed and released.
    void typeKey(std::uint32_t code, std::uint32_t keysym, std::u16string text) {
        KeyInput k;
        k.keyCode = code;
        k.nativeKeysym = keysym;
        k.virtualKey = nativekeys::virtualKeyForKeysym(keysym).value_or(0);
        k.text = std::move(text);
        k.down = true;
        onGui([&] { windows().events().onKey(k); });
        k.down = false;
        onGui([&] { windows().events().onKey(k); });
    }
    Key nextKey() {
        const auto m = agent().readUntil(testagent::clientKeyEvent);
        return {m.keysym, m.down};
    }
    // The agent announces its capabilities; the viewer has them once it
    // says so. (Announcing what it has already changes nothing to wait for.)
    void announce(std::uint8_t unicodeKeyboard, std::uint8_t unicodeClipboard) {
        agent().sendPrivate(capabilitiesMessage, 0, {1, 0, unicodeKeyboard, unicodeClipboard});
        for (int i = 0; i < 500; ++i) {
            if (viewer().agentHasUnicodeKeyboard() == (unicodeKeyboard != 0) &&
                viewer().agentHasUnicodeClipboard() == (unicodeClipboard != 0))
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the viewer did not take the capabilities";
    }
    // Waits until the viewer put text on the clipboard `writes` times.
    std::string clipboardAfter(int writes) {
        for (int i = 0; i < 500 && windows().clipboardWrites() < writes; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(windows().clipboardWrites(), writes);
        return windows().clipboard();
    }

    std::unique_ptr<LiveSession> session;
};

TEST_F(KeyboardSessionTest, EuroSignFollowsTheAgentsUnicodeKeyboard) {
    typeKey(26, 0x20AC, u"\u20AC");  // no capabilities yet: none of them
    EXPECT_EQ(nextKey(), (Key{0x65, true}));
    EXPECT_EQ(nextKey(), (Key{0x65, false}));
    announce(1, 1);
    typeKey(26, 0x20AC, u"\u20AC");
    EXPECT_EQ(nextKey(), (Key{0x20AC, true}));
    EXPECT_EQ(nextKey(), (Key{0x20AC, false}));
    onGui([&] { windows().events().onCharacters(u"\u20AC"); });
    EXPECT_EQ(nextKey(), (Key{0x20AC, true}));
    EXPECT_EQ(nextKey(), (Key{0x20AC, false}));
    announce(0, 1);
    onGui([&] { viewer().processCharEvent(u'\u20AC'); });
    EXPECT_EQ(nextKey(), (Key{0x65, true}));
    EXPECT_EQ(nextKey(), (Key{0x65, false}));
}

TEST_F(KeyboardSessionTest, MenuModifierCommandsSendFixedKeysyms) {
    for (int id : {menu::sendCtrlDown, menu::sendCtrlUp, menu::sendAltDown, menu::sendAltUp, menu::sendShiftDown,
                   menu::sendShiftUp, menu::sendF8, menu::sendCtrlAltDel})
        onGui([&] { viewer().dispatchMenuCommand(id); });
    const Key expected[] = {{0xFFE3, true},  {0xFFE3, false}, {0xFFE9, true},  {0xFFE9, false}, {0xFFE1, true},
                            {0xFFE1, false}, {0xFFC5, true},  {0xFFC5, false}, {0xFFE3, true},  {0xFFE9, true},
                            {0xFFFF, true},  {0xFFFF, false}, {0xFFE9, false}, {0xFFE3, false}};
    for (const Key& k : expected) EXPECT_EQ(nextKey(), k);
}

TEST_F(KeyboardSessionTest, RemoteTextReachesTheClipboard) {
    // Without Unicode clipboard support the agent's text is Latin-1.
    agent().sendServerCutText("line\r\nnext \xE9");
    EXPECT_EQ(clipboardAfter(1), "line\nnext \xC3\xA9");
    announce(1, 1);
    agent().sendServerCutText("caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(clipboardAfter(2), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Bytes that are not UTF-8 still arrive, as Latin-1, and the session goes on.
    agent().sendServerCutText("bad \xFF\xFE");
    EXPECT_EQ(clipboardAfter(3), "bad \xC3\xBF\xC3\xBE");
    EXPECT_TRUE(logs.contains("invalid UTF-8"));
    typeKey(38, 0x61, u"a");
    EXPECT_EQ(nextKey(), (Key{0x61, true}));
    EXPECT_TRUE(viewer().isConnected());
}

TEST_F(KeyboardSessionTest, LocalTextReachesTheAgentOnce) {
    announce(1, 1);
    windows().setLocalClipboard(u"one\r\ntwo \u00E9 \U0001F600");
    onGui([&] { windows().events().onLocalClipboardChanged(false); });
    EXPECT_EQ(agent().readUntil(testagent::clientCutText).text, "one\ntwo \xC3\xA9 \xF0\x9F\x98\x80");
    // The viewer's own write does not go back; a clipboard without text sends nothing.
    onGui([&] { windows().events().onLocalClipboardChanged(true); });
    windows().setLocalClipboard(std::nullopt);
    onGui([&] { windows().events().onLocalClipboardChanged(false); });
    typeKey(38, 0x61, u"a");
    const auto next = agent().readClientMessage();
    EXPECT_EQ(next.type, testagent::clientKeyEvent) << "something was sent before the key";

    announce(1, 0);
    windows().setLocalClipboard(u"caf\u00E9 \u20AC");
    onGui([&] { windows().events().onLocalClipboardChanged(false); });
    EXPECT_EQ(agent().readUntil(testagent::clientCutText).text, "caf\xE9 ?");
}

}  // namespace
