/*
 * Checks parsePlaybackMoment against two tables of texts. Those it must read come with their
 * moment in milliseconds, those it must refuse with a piece of the error message. The word end
 * gives a moment with its flag set and no milliseconds.
 */
#include "Player/export/PlaybackMoment.h"

#include <gtest/gtest.h>

namespace {

TEST(PlaybackMomentTest, ReadsEveryForm) {
    const struct {
        const char* text;
        // Hours and minutes are folded in: 1:02:03 is 3600 + 120 + 3 = 3723 s, hence 3'723'000.
        std::int64_t milliseconds;
    } cases[] = {
        {"0", 0},
        {"12", 12'000},
        {"12.5", 12'500},
        {"007", 7'000},
        {"0.001", 1},
        {"1.2345", 1'235},  // rounded to the millisecond
        {"1.9996", 2'000},
        {"90", 90'000},  // plain seconds may pass a minute
        {"0:00", 0},
        {"2:05", 125'000},
        {"02:05.25", 125'250},
        {"59:59.999", 3'599'999},
        {"1:02:03", 3'723'000},
        {"01:00:00.5", 3'600'500},
        {"100:00:00", 360'000'000},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto time = parsePlaybackMoment(c.text, error);
        // Stops the test here, since the next check dereferences the result.
        ASSERT_TRUE(time) << c.text << ": " << error;
        EXPECT_EQ(*time, (PlaybackMoment{false, c.milliseconds})) << c.text;
    }
    std::string error;
    EXPECT_EQ(parsePlaybackMoment("end", error), (PlaybackMoment{true, 0}));
}

TEST(PlaybackMomentTest, RefusesAnythingElseSayingWhy) {
    const struct {
        const char* text;
        // A piece of the message that tells the reasons apart. The rows that are too large
        // overflow a signed 64-bit number at different steps: twenty nines as they stand,
        // 9223372036854776 s once multiplied by 1000, and 2562047788015216 hours already when
        // turned into seconds.
        const char* why;
    } cases[] = {
        {"", "give seconds"},
        {"-5", "negative"},
        {"-0:30", "negative"},
        {"abc", "give seconds"},
        {"12s", "give seconds"},
        {" 12", "give seconds"},
        {"+12", "give seconds"},
        {"12.", "give seconds"},
        {".5", "give seconds"},
        {"1.2.3", "give seconds"},
        {"1.5:00", "give seconds"},  // a fraction only on the last field
        {"1::00", "give seconds"},
        {":30", "give seconds"},
        {"1:2", "two digits"},
        {"1:002", "two digits"},
        {"1:60", "below 60"},
        {"1:75:00", "below 60"},
        {"75:00", "below 60"},  // an hour and more is hh:mm:ss
        {"060:00", "below 60"},
        {"1:00:00:00", "give seconds"},
        {"END", "give seconds"},
        {"99999999999999999999", "too large"},
        {"9223372036854776", "too large"},  // fits as seconds, not as milliseconds
        {"2562047788015216:00:00", "too large"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parsePlaybackMoment(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " gave: " << error;
        // Whatever the reason, the message also quotes the text as it was given.
        EXPECT_NE(error.find('"' + std::string(c.text) + '"'), std::string::npos) << error;
    }
}

}  // namespace
