// The player's clock as text and the timeline's arithmetic.
#include "winfront/PlaybackClock.h"

#include <gtest/gtest.h>

namespace {

TEST(PlaybackClockTest, TimesAsTextFromMinutesToHours) {
    EXPECT_EQ(elapsedOfTotal(12'400, 65'000), "0:12 / 1:05");
    EXPECT_EQ(elapsedOfTotal(-5, 0), "0:00 / 0:00");
    EXPECT_EQ(elapsedOfTotal(3'599'999, 3'600'000), "59:59 / 1:00:00");
    EXPECT_EQ(clockText(36'000'000 + 3'723'000), "11:02:03");
}

TEST(PlaybackClockTest, TimelineEndsAreTheRecordingsEndsAndOutsideIsClamped) {
    const struct {
        int pixel;
        int length;
        std::int64_t total;
        std::int64_t moment;
    } cases[] = {
        {0, 101, 65'000, 0},      {100, 101, 65'000, 65'000}, {50, 101, 65'000, 32'500},
        {-7, 101, 65'000, 0},     {140, 101, 65'000, 65'000}, {1, 3, 1, 1},  // half rounds up
        {5, 1, 65'000, 0},        {5, 0, 65'000, 0},          {5, 101, 0, 0},  // no line, or nothing recorded
    };
    for (const auto& c : cases)
        EXPECT_EQ(timelineMoment(c.pixel, c.length, c.total), c.moment)
            << c.pixel << " of " << c.length << ", total " << c.total;
    EXPECT_EQ(timelinePixel(-1, 65'000, 101), 0);
    EXPECT_EQ(timelinePixel(70'000, 65'000, 101), 100);
    EXPECT_EQ(timelinePixel(10, 0, 101), 0);
}

TEST(PlaybackClockTest, EveryPixelMapsBackOntoItself) {
    // From a line of two pixels to a screen's width, a short recording and a long one.
    for (const std::int64_t total : {7LL, 999LL, 65'000LL, 36'000'000'000LL})
        for (const int length : {2, 37, 1920}) {
            if (total < length) continue;  // pixels that share a moment cannot map back
            for (int pixel = 0; pixel < length; ++pixel)
                ASSERT_EQ(timelinePixel(timelineMoment(pixel, length, total), total, length), pixel)
                    << pixel << " of " << length << ", total " << total;
        }
}

}  // namespace
