// The pairing of key presses and releases: a release sends what its press
// sent, once, and letting go of everything sends every release.
#include "winfront/HeldKeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Records under each key code the keysyms its press sent, and hands them back reversed when the
// key is released. Releasing removes the record, so a second release, or one without a press,
// yields nothing; keysymsOf only looks.
TEST(HeldKeysTest, ReleaseSendsThePressesKeysymsBackwardsOnce) {
    HeldKeys held;
    held.pressed(38, {0xFFE9, 0x61});
    EXPECT_THAT(held.keysymsOf(38), ElementsAre(0xFFE9, 0x61));
    EXPECT_THAT(held.keysymsOf(39), IsEmpty());
    EXPECT_THAT(held.release(39), IsEmpty()) << "never pressed";
    EXPECT_THAT(held.release(38), ElementsAre(0x61, 0xFFE9));
    EXPECT_THAT(held.release(38), IsEmpty()) << "released already";
    EXPECT_THAT(held.keysymsOf(38), IsEmpty());
}

TEST(HeldKeysTest, APressThatSentNothingKeepsTheRecordAndANewOneReplacesIt) {
    HeldKeys held;
    held.pressed(38, {});
    EXPECT_THAT(held.release(38), IsEmpty());
    held.pressed(38, {0x61});
    // An empty press must not erase the record, or the release of 0x61 would never be sent.
    held.pressed(38, {});
    EXPECT_THAT(held.keysymsOf(38), ElementsAre(0x61));
    held.pressed(38, {0x41});
    EXPECT_THAT(held.release(38), ElementsAre(0x41));
}

TEST(HeldKeysTest, ReleaseAllLetsGoOfEveryKeyOnce) {
    HeldKeys held;
    held.pressed(64, {0xFFE9});
    held.pressed(37, {0xFFE3});
    held.pressed(24, {0xFE03, 0x40});
    held.release(37);
    // Key 37 is already released and must not appear again; key 24 gives its two keysyms in
    // reverse.
    EXPECT_THAT(held.releaseAll(), ElementsAre(0x40, 0xFE03, 0xFFE9));
    EXPECT_THAT(held.releaseAll(), IsEmpty());
    EXPECT_THAT(held.release(64), IsEmpty());
}

}  // namespace
