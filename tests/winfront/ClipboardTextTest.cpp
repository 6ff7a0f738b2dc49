// The clipboard's text rules without a display: encodings both ways, line
// ends, the zero byte, text the agent calls UTF-8 that is not, characters
// beyond 16 bits, and the size bound.
#include "winfront/ClipboardText.h"

#include <gtest/gtest.h>

namespace {

// Runs clipboard text through both conversions and compares the exact bytes. Going out, toServer
// turns UTF-16 into UTF-8 or Latin-1 as the flag says, and yields no value when the result is too
// long. Coming in, fromServer turns bytes into UTF-8 and reports whether text announced as UTF-8
// had to be read as Latin-1 instead.
TEST(ClipboardTextTest, LocalTextToTheAgent) {
    struct Case {
        const char* what;
        std::u16string local;
        bool unicode;
        std::string sent;
    };
    // Characters Latin-1 lacks become one question mark each, even when they take two UTF-16
    // units. An unpaired surrogate becomes U+FFFD, the bytes EF BF BD. Its literal is split
    // because the hex escape would otherwise swallow the b.
    const Case cases[] = {
        {"ASCII", u"hello", true, "hello"},
        {"CR removed", u"a\r\nb\rc", true, "a\nbc"},
        {"e acute as UTF-8", u"caf\u00E9", true, "caf\xC3\xA9"},
        {"e acute as Latin-1", u"caf\u00E9", false, "caf\xE9"},
        {"euro sign as UTF-8", u"\u20AC", true, "\xE2\x82\xAC"},
        {"no euro sign in Latin-1", u"5\u20AC", false, "5?"},
        {"surrogate pair as one 4-byte sequence", u"\U0001F600!", true, "\xF0\x9F\x98\x80!"},
        {"one character beyond Latin-1, one mark", u"\U0001F600", false, "?"},
        {"unpaired surrogate",
         u"a\xD800"
         u"b",
         true,
         "a\xEF\xBF\xBD"
         "b"},
        {"empty", u"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sent = clipboard::toServer(c.local, c.unicode);
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, c.sent);
    }
}

TEST(ClipboardTextTest, AgentTextToTheLocalClipboard) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string bytes;
        bool unicode;
        std::string local;
        // Defaults to false so that only the rows with malformed UTF-8 need to state it.
        bool invalid = false;
    };
    // One bad sequence makes the whole text Latin-1, where each byte from 0x80 up becomes two: E9
    // turns into C3 A9. The s suffix keeps the zero byte and what follows in the input; a plain
    // literal would already end there.
    const Case cases[] = {
        {"LF kept", "a\nb", true, "a\nb"},
        {"CR LF to LF", "a\r\nb", true, "a\nb"},
        {"CR CR LF keeps the first CR", "a\r\r\nb", true, "a\r\nb"},
        {"lone CR kept", "a\rb", true, "a\rb"},
        {"UTF-8 e acute", "\xC3\xA9", true, "\xC3\xA9"},
        {"Latin-1 e acute", "\xE9", false, "\xC3\xA9"},
        {"Latin-1 takes UTF-8 bytes as two characters", "\xC3\xA9", false, "\xC3\x83\xC2\xA9"},
        {"4-byte sequence kept", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"cut at a zero byte", "ab\0cd"s, true, "ab"},
        {"invalid UTF-8 taken as Latin-1", "a\xE9z", true, "a\xC3\xA9z", true},
        {"truncated sequence", "\xE2\x82", true, "\xC3\xA2\xC2\x82", true},
        {"overlong form", "\xC0\xAF", true, "\xC3\x80\xC2\xAF", true},
        {"encoded surrogate", "\xED\xA0\x80", true, "\xC3\xAD\xC2\xA0\xC2\x80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const clipboard::FromServer text = clipboard::fromServer(c.bytes, c.unicode);
        EXPECT_EQ(text.utf8, c.local);
        EXPECT_EQ(text.wasInvalidUtf8, c.invalid);
        EXPECT_TRUE(clipboard::isValidUtf8(text.utf8));
    }
}

// The bound applies to the encoded bytes, not to the characters, so the same text can be refused
// as UTF-8 and accepted as Latin-1.
TEST(ClipboardTextTest, TextBeyondTheBoundIsNotSent) {
    std::u16string huge(clipboard::maxTextBytes / 2, u'\u00E9');  // 2 bytes each as UTF-8: just fits
    EXPECT_TRUE(clipboard::toServer(huge, true));
    huge.push_back(u'\u00E9');
    EXPECT_FALSE(clipboard::toServer(huge, true));
    EXPECT_TRUE(clipboard::toServer(huge, false));  // one byte each in Latin-1
}

}  // namespace
