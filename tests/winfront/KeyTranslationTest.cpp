// Keys without a display: the two tables, the platform's keysyms in the key
// path's terms, and the key path of the viewer (Control rules, dead keys,
// view-only, press and release pairing, focus loss, the keys the filter
// takes and the operator's switch).
#include "DisplayFreeViewer.h"
#include "support/LogCapture.h"
#include "winfront/NativeKeys.h"
#include "winfront/WinKeyMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// The capture is built by the first call and lives until the program ends. SetUp calls this before
// a viewer exists for that reason: a first call made inside an EXPECT would build the capture
// after the lines it looks for were written.
LogCapture& logs() {
    static LogCapture capture;
    return capture;
}

// ---- Tables ----------------------------------------------------------------

TEST(WinKeyMapTest, FixedKeysByVirtualKey) {
    struct Case {
        std::uint32_t virtualKey;
        std::uint32_t keysym;
    };
    // Shift, Control and Alt codes that name no side give the left keysym, so shift and leftShift
    // both give 0xFFE1. Function keys run in step in both numberings: F13 is 0x70 + 12 = 0x7C as a
    // virtual key and 0xFFBE + 12 = 0xFFCA as a keysym. Keypad digits do too: 0x65 is digit 5,
    // hence 0xFFB0 + 5.
    const Case cases[] = {
        {vk::returnKey, 0xFF0D},
        {vk::back, 0xFF08},
        {vk::tab, 0xFF09},
        {vk::clear, 0xFF0B},
        {vk::deleteKey, 0xFFFF},
        {vk::shift, 0xFFE1},
        {vk::leftShift, 0xFFE1},
        {vk::rightShift, 0xFFE2},
        {vk::control, 0xFFE3},
        {vk::rightControl, 0xFFE4},
        {vk::menu, 0xFFE9},
        {vk::rightMenu, 0xFFEA},
        {vk::capital, 0xFFE5},
        {vk::leftWindows, 0xFFEB},
        {vk::rightWindows, 0xFFEC},
        {vk::apps, 0xFF67},
        {vk::home, 0xFF50},
        {vk::down, 0xFF54},
        {vk::prior, 0xFF55},
        {vk::end, 0xFF57},
        {vk::snapshot, 0xFF61},
        {vk::insert, 0xFF63},
        {vk::cancel, 0xFF6B},
        {vk::numLock, 0xFF7F},
        {vk::f1, 0xFFBE},
        {0x7C /* F13 */, 0xFFCA},
        {vk::f24, 0xFFD5},
        {vk::multiply, 0xFFAA},
        {vk::divide, 0xFFAF},
        {0x65 /* NUMPAD5 */, 0xFFB5},
        {vk::scroll, 0xFF14},
        {vk::help, 0xFF6A},
        // Only the low byte of the code counts.
        {0x10D, 0xFF0D},
    };
    for (const Case& c : cases) EXPECT_EQ(WinKeyMap::virtualKeyToKeysym(c.virtualKey), c.keysym) << c.virtualKey;
    // Letters, digits and punctuation make characters.
    for (std::uint32_t code : {0x41u, 0x30u, 0xBAu, 0x00u}) EXPECT_FALSE(WinKeyMap::virtualKeyToKeysym(code)) << code;
}

TEST(WinKeyMapTest, CharactersToKeysyms) {
    struct Case {
        char16_t unit;
        std::uint32_t keysym;
    };
    // The rows cover the three ways to a keysym. Printable Latin-1 and the currency signs from
    // U+20A0 to U+20AC are their own keysym. Characters with a legacy keysym take that one, as
    // U+0104 takes 0x01A1. The rest become 0x01000000 plus the code, so U+4E2D gives 0x01004E2D;
    // control characters such as U+0001 and U+007F fall in this group.
    const Case cases[] = {
        {u'a', 0x61},
        {u' ', 0x20},
        {u'~', 0x7E},
        {u'\u00E9', 0xE9},
        {u'\u00A0', 0xA0},
        {u'\u20AC', 0x20AC},
        {u'\u20A0', 0x20A0},
        {u'\u0104', 0x01A1},
        {u'\u02DD', 0x01BD},
        {u'\u05D0', 0x0CE0},
        {u'\u4E2D', 0x01004E2D},
        {u'\u007F', 0x0100007F},
        {u'\u0001', 0x01000001},
    };
    // The unit is cast to int because a char16_t cannot be streamed into a narrow stream in C++20;
    // a failure then names the row by its number.
    for (const Case& c : cases) EXPECT_EQ(WinKeyMap::unicodeToKeysym(c.unit), c.keysym) << int(c.unit);
    // A character above U+FFFF does not fit in one char16_t, so it needs the function that takes a
    // whole code point: 0x01000000 + 0x1F600 = 0x0101F600.
    EXPECT_EQ(WinKeyMap::codePointToKeysym(U'\U0001F600'), 0x0101F600u);
}

TEST(WinKeyMapTest, CorrespondenceTableIsSortedAndBounded) {
    const auto table = WinKeyMap::unicodeKeysymTable();
    ASSERT_FALSE(table.empty());
    // Each pair holds the keysym first and the character second, and the order checked below is
    // that of the keysyms.
    EXPECT_EQ(table.front(), (std::pair<std::uint16_t, std::uint16_t>{0x01A1, 0x0104}));
    EXPECT_EQ(table.back(), (std::pair<std::uint16_t, std::uint16_t>{0x20AC, 0x20AC}));
    EXPECT_TRUE(
        std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
    // is_sorted lets equal neighbours pass. Finding no two neighbours with the same keysym makes
    // the order strict, so a keysym stands in the table once.
    EXPECT_EQ(
        std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        table.end());
    // Every character with a legacy keysym goes back to one that stands for it.
    for (const auto& [keysym, unit] : table) {
        // These characters are left out because their keysym can be their own code, which may be
        // larger than a table keysym for the same character; the comparison below would then mean
        // nothing.
        if ((unit >= 0x20 && unit <= 0x7E) || (unit >= 0xA0 && unit <= 0xFF) || (unit >= 0x20A0 && unit <= 0x20AC))
            continue;
        // Several keysyms may stand for one character, so the way back need not end at this very
        // pair, only at this keysym or a smaller one. The check also catches a character that the
        // lookup misses: its Unicode keysym would be above 0x01000000, larger than any 16-bit
        // keysym in the table.
        const std::uint32_t back = WinKeyMap::unicodeToKeysym(unit);
        EXPECT_LE(back, keysym) << "U+" << std::hex << unit << " goes to the first of its keysyms";
    }
}

TEST(WinKeyMapTest, DeadCharacters) {
    for (char16_t u : {u'"', u'\'', u'^', u'`', u'~', u'\u00A8', u'\u00B0', u'\u00B4', u'\u00B8', u'\u02C7', u'\u02D8',
                       u'\u02D9', u'\u02DB', u'\u02DD'})
        EXPECT_TRUE(WinKeyMap::isDeadCharacter(u)) << int(u);
    for (char16_t u : {u'a', u'\u00E9', u'\u02C6'}) EXPECT_FALSE(WinKeyMap::isDeadCharacter(u)) << int(u);
    // The platform's dead keysyms stand for these characters.
    EXPECT_EQ(nativekeys::deadCharacterForKeysym(0xFE52), u'^');
    EXPECT_EQ(nativekeys::deadCharacterForKeysym(0xFE51), u'\u00B4');
    EXPECT_EQ(nativekeys::deadCharacterForKeysym(0xFE5C), u'\u02DB');
    EXPECT_FALSE(nativekeys::deadCharacterForKeysym(0xFE54));  // dead_macron: not one of them
    // Keysyms in this range without a character, such as 0xFE54, give an empty optional and are
    // skipped. Any character that does come back must also be one that isDeadCharacter knows, or
    // the two tables would disagree about the same key.
    for (std::uint32_t dead = 0xFE50; dead <= 0xFE5C; ++dead) {
        if (const auto c = nativekeys::deadCharacterForKeysym(dead)) {
            EXPECT_TRUE(WinKeyMap::isDeadCharacter(*c));
        }
    }
}

// Each keysym goes to a virtual key and from there back to a keysym. The two differ where keys
// share a virtual key: keypad Enter 0xFF8D becomes the Return key and comes back as 0xFF0D, so the
// difference between the two Enter keys is lost on the way.
TEST(WinKeyMapTest, PlatformKeysymsToVirtualKeys) {
    struct Case {
        std::uint32_t keysym;
        std::uint32_t keysymSent;  // through the virtual key
    };
    const Case cases[] = {
        {0xFF0D, 0xFF0D},  // Return
        {0xFF8D, 0xFF0D},  // KP_Enter sends Return
        {0xFFB5, 0xFFB5},  // KP_5
        {0xFF9D, 0xFF0B},  // KP_Begin (keypad 5 without Num Lock) is Clear
        {0xFF95, 0xFF50},  // KP_Home sends Home
        {0xFF9F, 0xFFFF},  // KP_Delete sends Delete
        {0xFFCA, 0xFFCA},  // F13
        {0xFFE3, 0xFFE3},  // Control_L
        {0xFFE4, 0xFFE4},  // Control_R stays right
        {0xFFE2, 0xFFE2},  // Shift_R
        {0xFFEA, 0xFFEA},  // Alt_R
        {0xFE03, 0xFFEA},  // AltGr as the right Alt
        {0xFE20, 0xFF09},  // Shift+Tab
        {0xFFEB, 0xFFEB},  // Super_L
        {0xFF67, 0xFF67},  // Menu
        {0xFFAC, 0xFFAC},  // KP_Separator
    };
    for (const Case& c : cases) {
        const auto virtualKey = nativekeys::virtualKeyForKeysym(c.keysym);
        // This has to be an ASSERT: the next line dereferences the optional, which must not happen
        // when it is empty.
        ASSERT_TRUE(virtualKey) << std::hex << c.keysym;
        EXPECT_EQ(WinKeyMap::virtualKeyToKeysym(*virtualKey), c.keysymSent) << std::hex << c.keysym;
    }
    // Keys that make characters, dead keys and a keypad key without a counterpart have no virtual
    // key. An empty result is what leaves the decision to the text or to the dead character.
    for (std::uint32_t keysym : {0x61u, 0xE9u, 0xFE52u, 0x20ACu, 0xFFBDu /* KP_Equal */})
        EXPECT_FALSE(nativekeys::virtualKeyForKeysym(keysym)) << std::hex << keysym;
}

TEST(WinKeyMapTest, ControlRulesOnCharacters) {
    struct Case {
        std::u16string text;
        bool ctrl, shift;
        std::vector<std::uint32_t> keysyms;
    };
    // With Control held, codes 1 to 26 become letters again: 0x03 + 0x60 = 0x63 is the small c,
    // and with Shift 0x03 + 0x40 = 0x43 the capital. The other control codes shown get 0x40 added
    // whatever Shift does, as 0x1B + 0x40 = 0x5B. The zero character is built with a count,
    // because a string made from a literal pointer would end at the zero and be empty.
    const Case cases[] = {
        {u"\x03", true, false, {0x63}},                   // Ctrl+C
        {u"\x03", true, true, {0x43}},                    // Ctrl+Shift+C
        {u"@", true, false, {0x40}},                      // a character made with Control held stays
        {std::u16string(1, u'\0'), true, false, {0x40}},  // Ctrl+@ (Ctrl+2)
        {u"\x1b", true, false, {0x5B}},                   // Ctrl+[
        {u"\x1f", true, true, {0x5F}},                    // Ctrl+Shift+-
        {u"\x1a", true, false, {0x7A}},                   // Ctrl+Z
        {u"\x03", false, false, {0x01000003}},            // without Control a control code stays what it is
        {u"ab", false, false, {0x61, 0x62}},
        {u"\U0001F600", false, false, {0x0101F600}},  // a surrogate pair is one character
        {u"\xD83D", false, false, {0x0100D83D}},      // an unpaired half stays a unit
    };
    // The message reads the first unit of the text, so a row needs at least one character.
    for (const Case& c : cases) EXPECT_EQ(keysymsForCharacters(c.text, c.ctrl, c.shift), c.keysyms) << int(c.text[0]);
}

// ---- The key path ----------------------------------------------------------

struct SentKey {
    std::uint32_t keysym;
    bool down;
    // The matchers compare the recorded events with the expected ones through this operator: both
    // the keysym and the direction have to agree.
    bool operator==(const SentKey&) const = default;
};

// GoogleTest prints events with this when an expectation fails. The base goes back to decimal at
// once because std::hex stays in force on the stream after the value.
std::ostream& operator<<(std::ostream& out, const SentKey& k) {
    return out << "{0x" << std::hex << k.keysym << std::dec << (k.down ? " down}" : " up}");
}

SentKey down(std::uint32_t keysym) {
    return {keysym, true};
}
SentKey up(std::uint32_t keysym) {
    return {keysym, false};
}

// The viewer with its key events kept instead of sent.
class KeyViewer : public DisplayFreeViewer {
public:
    using DisplayFreeViewer::DisplayFreeViewer;
    // The key path ends here, on the thread that handles the event, while the test reads the list
    // from its own thread; hence the lock.
    void transmitKey(std::uint32_t keysym, bool isDown) override {
        std::lock_guard guard(lock);
        sent.push_back({keysym, isDown});
    }
    // Hands the events over and leaves the list empty, so an expectation sees just what was sent
    // since the call before. A call whose result is ignored throws away events that do not matter
    // to the test.
    std::vector<SentKey> keys() {
        std::lock_guard guard(lock);
        return std::exchange(sent, {});
    }
    void setConnected(bool value) { connected = value; }

private:
    std::mutex lock;
    std::vector<SentKey> sent;
};

// Builds an event as the window system would deliver it. The virtual key is worked out from the
// keysym and is 0 where there is none, so for letters the text decides what is sent. The modifier
// flags keep their defaults; withModifiers sets them.
KeyInput key(std::uint32_t code, bool isDown, std::uint32_t nativeKeysym, std::u16string text = {}) {
    KeyInput k;
    k.keyCode = code;
    k.down = isDown;
    k.nativeKeysym = nativeKeysym;
    k.virtualKey = nativekeys::virtualKeyForKeysym(nativeKeysym).value_or(0);
    k.text = std::move(text);
    return k;
}

KeyInput withModifiers(KeyInput k, bool ctrl, bool alt, bool shift) {
    k.ctrl = ctrl;
    k.alt = alt;
    k.shift = shift;
    return k;
}

class KeyPathTest : public ::testing::Test {
protected:
    void SetUp() override { logs(); }

    // The order matters. The parameters are adjusted before the viewer is built from them, the
    // connected flag is set before the GUI thread starts, and the call returns only after
    // waitGUIReady, so that a test can send events at once.
    void start(const std::function<void(ViewerParameters&)>& adjust = {}) {
        auto params = std::make_shared<ViewerParameters>();
        params->colorDepth = 100;
        if (adjust) adjust(*params);
        windows = std::make_shared<RecordingWindowSystem>();
        viewer = std::make_shared<KeyViewer>(params, windows);
        viewer->setConnected(true);
        gui = std::thread([this] { viewer->run(); });
        viewer->waitGUIReady();
    }

    void TearDown() override {
        // There is nothing to join when a test never called start or has already closed the viewer
        // and joined the thread itself.
        if (gui.joinable()) {
            viewer->closeGUI();
            gui.join();
        }
        // Looked at after the join, so calls made from a wrong thread while the window was closing
        // count as well.
        if (windows) {
            EXPECT_THAT(windows->threadViolations(), IsEmpty());
        }
    }

    // Runs the function on the GUI thread and returns when it is done, which is why the callers
    // can capture their locals by reference. A failed ASSERT in here leaves only this helper; the
    // test goes on with the failure recorded.
    void onGui(std::function<void()> fn) { ASSERT_TRUE(windows->sendAndWait(std::move(fn))); }
    void type(const KeyInput& k) {
        onGui([&] { windows->events().onKey(k); });
    }
    void focus(bool focused) {
        onGui([&] { windows->events().onKeyboardFocus(focused); });
    }
    // Gives the window the focus and waits until the keyboard is grabbed.
    void activate() {
        // The focus event only starts the grab, which the filter's own thread obtains later.
        // Without the wait a test could send its keys before the grab holds, and the Windows keys
        // would not be taken.
        focus(true);
        ASSERT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
        ASSERT_TRUE(viewer->getKeyboardFilter()->grabbed());
    }

    std::shared_ptr<RecordingWindowSystem> windows;
    std::shared_ptr<KeyViewer> viewer;
    // A std::thread that is still joinable when destroyed ends the whole program, so TearDown has
    // to join it before the fixture goes.
    std::thread gui;
};

// Both keys carry the text U+000D as well, yet one keysym goes out per event: the fixed key wins
// over the text.
TEST_F(KeyPathTest, EnterAndKeypadEnterSendReturn) {
    start();
    type(key(36, true, 0xFF0D, u"\r"));
    type(key(36, false, 0xFF0D, u"\r"));
    type(key(104, true, 0xFF8D, u"\r"));  // keypad Enter
    type(key(104, false, 0xFF8D, u"\r"));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFF0D), up(0xFF0D), down(0xFF0D), up(0xFF0D)));
}

TEST_F(KeyPathTest, CtrlWithALetterSendsTheLetterNotTheControlCharacter) {
    start();
    // Ctrl+C on a layout that gives U+0003 sends a small c; with Shift a capital.
    type(key(37, true, 0xFFE3));
    type(withModifiers(key(54, true, 0x63, u"\x03"), true, false, false));
    type(withModifiers(key(54, false, 0x63, u"\x03"), true, false, false));
    // The Shift press arrives between the two letters, so the same key 54 with the same text
    // U+0003 now gives 0x43 instead of 0x63. The Control and Shift events themselves go out too,
    // in the order they came.
    type(withModifiers(key(50, true, 0xFFE1), true, false, false));
    type(withModifiers(key(54, true, 0x43, u"\x03"), true, false, true));
    type(withModifiers(key(54, false, 0x43, u"\x03"), true, false, true));
    type(key(50, false, 0xFFE1));
    type(key(37, false, 0xFFE3));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFFE3), down(0x63), up(0x63), down(0xFFE1), down(0x43), up(0x43),
                                            up(0xFFE1), up(0xFFE3)));
}

TEST_F(KeyPathTest, AltGrSendsAltRThenTheCharacterTheLayoutMade) {
    start();
    // AltGr with q on a German layout: Alt_R, then the '@'.
    type(key(108, true, 0xFE03));
    // The character goes out as the layout made it, 0x40, and AltGr stays down around it as
    // 0xFFEA, the keysym of the right Alt.
    type(key(24, true, 0x40, u"@"));
    type(key(24, false, 0x40, u"@"));
    type(key(108, false, 0xFE03));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFFEA), down(0x40), up(0x40), up(0xFFEA)));
}

TEST_F(KeyPathTest, CharactersOutsideLatin1SendALegacyKeysymWhereOneExistsElseUnicode) {
    start();
    // None of these keysyms has a virtual key, so the keysym sent comes from the text: U+0104 has
    // the legacy 0x01A1, U+4E2D has none and gets 0x01004E2D, and U+20AC is its own.
    type(key(38, true, 0x1A1, u"\u0104"));
    type(key(38, false, 0x1A1, u"\u0104"));
    type(key(39, true, 0x1004E2D, u"\u4E2D"));
    type(key(39, false, 0x1004E2D, u"\u4E2D"));
    type(key(26, true, 0x20AC, u"\u20AC"));
    type(key(26, false, 0x20AC, u"\u20AC"));
    EXPECT_THAT(viewer->keys(),
                ElementsAre(down(0x1A1), up(0x1A1), down(0x1004E2D), up(0x1004E2D), down(0x20AC), up(0x20AC)));
}

TEST_F(KeyPathTest, AKeyThatMakesNothingSendsNothingAlsoOnRelease) {
    start();
    // This keysym has no virtual key, no dead character and no text, so the press sends nothing.
    // The release must stay silent too, or it would announce the end of a press that was never
    // sent.
    type(key(93, true, 0x1008FF11));
    type(key(93, false, 0x1008FF11));
    EXPECT_THAT(viewer->keys(), IsEmpty());
    EXPECT_TRUE(logs().contains("no character"));
}

TEST_F(KeyPathTest, DeadKeySendsItsSpacingCharacterAtOnce) {
    start();
    type(key(34, true, 0xFE52));  // dead_circumflex: no text
    type(key(34, false, 0xFE52));
    // The dead key does not wait for the next key to combine with: the space after it goes out as
    // a plain 0x20, not as part of a composed character.
    type(key(65, true, 0x20, u" "));
    type(key(65, false, 0x20, u" "));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0x5E), up(0x5E), down(0x20), up(0x20)));
    EXPECT_TRUE(logs().contains("dead character"));
}

TEST_F(KeyPathTest, ReleaseSendsWhatThePressSent) {
    start();
    // The layout changes the key's character between press and release.
    type(key(38, true, 0x61, u"a"));
    // Taken alone, this release would give 0x41. Sending that would leave 0x61 held down at the
    // other end, so the release repeats the keysym kept from the press of key 38.
    type(key(38, false, 0x41, u"A"));
    // Auto-repeat: presses again, one release at the end.
    type(key(39, true, 0x73, u"s"));
    // Auto-repeat arrives as a release and a press that both carry the flag. The flagged release
    // is dropped and the flagged press is sent, so holding the key gives down, down and one up at
    // the end.
    KeyInput repeatUp = key(39, false, 0x73, u"s");
    repeatUp.autoRepeat = true;
    KeyInput repeatDown = key(39, true, 0x73, u"s");
    repeatDown.autoRepeat = true;
    type(repeatUp);
    type(repeatDown);
    type(key(39, false, 0x73, u"s"));
    // A release whose press the viewer never saw sends nothing.
    type(key(40, false, 0x64, u"d"));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0x61), up(0x61), down(0x73), down(0x73), up(0x73)));
}

TEST_F(KeyPathTest, FocusLossAndClosingReleaseEveryHeldKey) {
    start();
    type(key(37, true, 0xFFE3));
    type(key(64, true, 0xFFE9));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFFE3), down(0xFFE9)));
    focus(false);
    // The order in which held keys are let go is not part of the contract, hence the unordered
    // match.
    EXPECT_THAT(viewer->keys(), UnorderedElementsAre(up(0xFFE3), up(0xFFE9)));
    // Their releases, when the window sees them later, send nothing more.
    type(key(37, false, 0xFFE3));
    EXPECT_THAT(viewer->keys(), IsEmpty());

    type(key(50, true, 0xFFE1));
    // Throws away the Shift press, so that the last expectation sees only what closing sends.
    viewer->keys();
    viewer->closeGUI();
    // The join comes before the check: only when the GUI thread has ended is it certain that the
    // releases sent while closing are in the list.
    gui.join();
    EXPECT_THAT(viewer->keys(), ElementsAre(up(0xFFE1)));
}

// Tries the ways in one after another: an ordinary key, a Windows key, a single character event
// and text without a key. The focus alone must not lead to a grab either.
TEST_F(KeyPathTest, NothingLeavesAViewOnlyViewer) {
    start([](ViewerParameters& p) { p.viewOnly = true; });
    focus(true);
    type(key(38, true, 0x61, u"a"));
    type(key(38, false, 0x61, u"a"));
    type(key(133, true, 0xFFEB));
    onGui([&] { viewer->processCharEvent(u'x'); });
    onGui([&] { windows->events().onCharacters(u"yz"); });
    EXPECT_THAT(viewer->keys(), IsEmpty());
    EXPECT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_FALSE(windows->keyboardGrabbed());
    // The menu item differs from a grab that is merely switched off, which reads {true, false}: in
    // a view-only viewer the first value is false as well.
    EXPECT_EQ(viewer->menuItem(menu::keyboardGrab), (menu::ItemState{false, false}));
}

TEST_F(KeyPathTest, CharactersWithoutAKeyArePressedAndReleased) {
    start();
    // Text that arrives without a key has no release event to wait for, so a press and a release
    // go out together for each character.
    onGui([&] { windows->events().onCharacters(u"\u00E9\u20AC"); });
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xE9), up(0xE9), down(0x20AC), up(0x20AC)));
    // An emoji from an input method is one character, one keysym; a half
    // of a surrogate pair alone is none.
    const char16_t typed[] = {0xD83D, 0xDE00, u'a', 0xD83D, u'b', 0xDE00};
    // The first two units are joined: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, sent as
    // 0x0101F600. The 0xD83D before b and the 0xDE00 at the end have no partner and are dropped.
    // The length is passed along because the array has no terminating zero.
    onGui([&] { windows->events().onCharacters({typed, std::size(typed)}); });
    EXPECT_THAT(viewer->keys(),
                ElementsAre(down(0x0101F600), up(0x0101F600), down('a'), up('a'), down('b'), up('b')));
    // Without a connection neither the character event nor the key press gets as far as
    // transmitKey.
    viewer->setConnected(false);
    onGui([&] { viewer->processCharEvent(u'x'); });
    type(key(38, true, 0x61, u"a"));
    EXPECT_THAT(viewer->keys(), IsEmpty());
}

TEST_F(KeyPathTest, GrabbedWindowSendsWindowsMenuAndAltTab) {
    start();
    activate();
    type(key(133, true, 0xFFEB));  // Super_L
    type(key(133, false, 0xFFEB));
    // This key gets no release here on purpose: it is the one that the loss of focus further down
    // has to let go.
    type(key(134, true, 0xFFEC));  // Super_R
    type(key(135, true, 0xFF67));  // Menu
    type(key(135, false, 0xFF67));
    type(key(64, true, 0xFFE9));  // Alt+Tab, Alt released first
    type(withModifiers(key(23, true, 0xFF09, u"\t"), false, true, false));
    // Alt goes up before Tab, so the Tab release no longer carries the Alt flag. It must still be
    // sent, or Tab would stay held at the other end.
    type(key(64, false, 0xFFE9));
    type(key(23, false, 0xFF09, u"\t"));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFFEB), up(0xFFEB), down(0xFFEC), down(0xFF67), up(0xFF67),
                                            down(0xFFE9), down(0xFF09), up(0xFFE9), up(0xFF09)));
    focus(false);  // the right Windows key is still down
    EXPECT_THAT(viewer->keys(), ElementsAre(up(0xFFEC)));
    EXPECT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_FALSE(windows->keyboardGrabbed());
}

TEST_F(KeyPathTest, ShiftF8AndTheMenuSwitchTheGrab) {
    start();
    activate();
    EXPECT_EQ(viewer->menuItem(menu::keyboardGrab), (menu::ItemState{true, true}));
    type(key(50, true, 0xFFE1));
    // The combination belongs to the viewer, so neither the press nor the release of F8 (0xFFBE +
    // 7 = 0xFFC5) is sent. Shift went down before the combination was known and passes as usual,
    // with its release.
    type(withModifiers(key(74, true, 0xFFC5), false, false, true));  // Shift+F8
    type(withModifiers(key(74, false, 0xFFC5), false, false, true));
    type(key(50, false, 0xFFE1));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFFE1), up(0xFFE1)));
    ASSERT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_FALSE(windows->keyboardGrabbed());
    EXPECT_EQ(viewer->menuItem(menu::keyboardGrab), (menu::ItemState{true, false}));
    // Without the grab the Windows keys belong to the desktop.
    type(key(133, true, 0xFFEB));
    type(key(133, false, 0xFFEB));
    EXPECT_THAT(viewer->keys(), IsEmpty());

    // The menu command works the same switch as Shift+F8 and turns the grab on again. The window
    // has kept the focus, so no new focus event is needed.
    onGui([&] { viewer->dispatchMenuCommand(menu::keyboardGrab); });
    ASSERT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_TRUE(windows->keyboardGrabbed());
    // The open menu has the keyboard; the grab comes back when it closes.
    onGui([&] { windows->events().onMenuVisible(true); });
    ASSERT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_FALSE(windows->keyboardGrabbed());
    onGui([&] { windows->events().onMenuVisible(false); });
    ASSERT_TRUE(viewer->getKeyboardFilter()->waitSettled(5s));
    EXPECT_TRUE(windows->keyboardGrabbed());
}

TEST_F(KeyPathTest, AltTabStaysLocalWithoutFilterTab) {
    start([](ViewerParameters& p) { p.filterTab = false; });
    activate();
    // Alt+Tab is not sent although the window is grabbed: without filterTab it is not passed on as
    // an ordinary Tab either. Press and release both carry the Alt flag, so both are held back.
    type(withModifiers(key(23, true, 0xFF09, u"\t"), false, true, false));
    type(withModifiers(key(23, false, 0xFF09, u"\t"), false, true, false));
    EXPECT_THAT(viewer->keys(), IsEmpty());
    type(key(23, true, 0xFF09, u"\t"));  // Tab alone is an ordinary key
    type(key(23, false, 0xFF09, u"\t"));
    EXPECT_THAT(viewer->keys(), ElementsAre(down(0xFF09), up(0xFF09)));
}

}  // namespace
