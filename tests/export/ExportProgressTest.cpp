/*
 * Drives ExportProgress with a clock that the tests move by hand and checks the text it writes.
 * The fixture holds the time and the output stream: a test moves the time on, reports how much of
 * the recording is done, then reads the stream. With true as the second argument one line is
 * rewritten after a carriage return, a few times a second; with false there are whole lines, one
 * at each tenth.
 */
#include "Player/export/ExportProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// An export of a 100 s recording whose clock the test moves.
struct ProgressFixture : ::testing::Test {
    std::chrono::steady_clock::time_point now{};
    std::ostringstream out;
    // Reads now through this at each call, so a test moves the time before the update that is to
    // see it.
    ExportProgress::Clock clock = [this] { return now; };
};

TEST_F(ProgressFixture, TerminalRewritesOneLineAFewTimesASecond) {
    ExportProgress progress(out, true, 100s, clock);
    // 20 updates a second for 2 s at 10x: 20 s of recording a second.
    for (int step = 1; step <= 40; ++step) {
        now += 50ms;
        progress.update(milliseconds(step * 500));
    }
    const std::string text = out.str();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const auto rewrites = std::count(text.begin(), text.end(), '\r');
    EXPECT_GE(rewrites, 7);
    EXPECT_LE(rewrites, 9) << text;
    // The last shown, at 1.8 s: 18 % at 10.0x, 82 s of recording left.
    const std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_NE(last.find(" 18 %"), std::string::npos) << last;
    EXPECT_NE(last.find("10.0x"), std::string::npos) << last;
    EXPECT_NE(last.find("0:08 left"), std::string::npos) << last;

    // The export ends at 2 + 8 = 10 s, and 100 s of recording in 10 s is 10.0x.
    now += 8s;
    progress.finish();
    const std::string end = out.str().substr(text.size());
    EXPECT_EQ(end.front(), '\r');
    EXPECT_EQ(end.back(), '\n');
    EXPECT_NE(end.find("Exported 1:40 of recording in 0:10 (10.0x)"), std::string::npos) << end;
}

TEST_F(ProgressFixture, TerminalLineCoversALongerOneBefore) {
    ExportProgress progress(out, true, 10h, clock);
    now += 1s;
    progress.update(1s);  // a long time left: h:mm:ss
    now += 99s;
    progress.update(10h);
    const std::string text = out.str();
    // The text starts with a carriage return, so the first line is what lies between index 0 and
    // the last one.
    const std::string first = text.substr(1, text.rfind('\r') - 1);
    const std::string second = text.substr(text.rfind('\r') + 1);
    EXPECT_NE(first.find("9:59:59 left"), std::string::npos) << first;
    EXPECT_NE(second.find("100 %"), std::string::npos) << second;
    // A carriage return erases nothing: a shorter second line would leave the end of the first on
    // the screen.
    EXPECT_GE(second.size(), first.size());
}

TEST_F(ProgressFixture, ElsewhereOneLineAtEachTenth) {
    ExportProgress progress(out, false, 100s, clock);
    for (int step = 1; step <= 200; ++step) {
        now += 25ms;
        progress.update(milliseconds(step * 500));
    }
    progress.finish();
    std::istringstream lines(out.str());
    std::vector<std::string> shown;
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
    // Nine lines for 10 to 90 % and the summary, which stands in for a line at 100 %.
    ASSERT_EQ(shown.size(), 10u) << out.str();
    for (int tenth = 1; tenth <= 9; ++tenth)
        EXPECT_NE(shown[tenth - 1].find(std::to_string(tenth * 10) + " %  20.0x"), std::string::npos)
            << shown[tenth - 1];
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
    EXPECT_EQ(shown.back(), "Exported 1:40 of recording in 0:05 (20.0x)");
}

TEST_F(ProgressFixture, NoSpeedBeforeThereIsAnyToMeasure) {
    ExportProgress progress(out, true, 100s, clock);
    progress.update(0ms);
    // Time has passed but no recording is done, so there is neither a speed nor a time left to
    // work out.
    now += 100ms;
    progress.update(0ms);
    EXPECT_NE(out.str().find("--x  --:-- left"), std::string::npos) << out.str();
    // An abandoned export ends its line for the message that follows.
    progress.abandon();
    EXPECT_EQ(out.str().back(), '\n');
}

}  // namespace
