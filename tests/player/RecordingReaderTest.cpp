/*
 * Checks how a recorded session is parsed and played back: the header text, the timed records
 * behind it and the waits between them. The fixture writes a built recording to a file and opens
 * it, and the test then calls readHeader() before it reads records or asks for times. The reader
 * waits on a fake clock shared with the test, so pacing is compared as a list of milliseconds
 * instead of being sat through. Reading a record gives 1 for a payload, -1 at the end of the file
 * and 0 when playback stops for another cause.
 */
#include "FakePacingClock.h"
#include "Player/RecordingReader.h"
#include "RecordingBuilder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The same moment as the header's second field, so a record stamped start + 2 with 500 ms lies
// 2500 ms into the playback.
constexpr std::int64_t start = 1700000000;
// 25 characters long. With one marker byte and two length bytes before it, the first record begins
// at offset 28, which the tests write as 3 + header.size().
const std::string header = "3#1700000000#16#300#Alice";

// Holds one reader at a time. A second open() within a test overwrites the file and replaces the
// reader, while the log capture and the clock stay the same.
class RecordingReaderTest : public ::testing::Test {
protected:
    // Writes the recording and opens it with a reader on the virtual clock.
    RecordingReader& open(const RecordingBuilder& builder) {
        builder.write(file);
        // Destroys the reader of an earlier open(), so a reference returned by that call must not
        // be used any more.
        reader = std::make_unique<RecordingReader>(file.string(), clock);
        // EXPECT, because ASSERT works only in functions returning void. The header stays unread
        // here, since tests call readHeader() themselves and some want it to fail.
        EXPECT_TRUE(reader->openFile());
        return *reader;
    }
    // Reads records until one does not return 1: the payloads and that result.
    int readAll(std::vector<Bytes>& payloads) {
        for (;;) {
            // A fresh vector for each pass, so that bytes of an earlier payload cannot pass for
            // the next one.
            Bytes payload;
            const int result = reader->readRecord(payload);
            // Handed back because the tests tell the causes apart: -1 for the end of the file, 0
            // for a stop such as an empty payload or a malformed time.
            if (result != 1) return result;
            payloads.push_back(payload);
        }
    }

    // Must come before file, whose initializer asks it for the directory. Members are destroyed in
    // reverse, so the reader goes while the capture still exists.
    LogCapture logs;
    std::filesystem::path file = logs.path() / "session.as2";
    // Shared with the reader, so a test can move the time on and read back the waits that were
    // asked for.
    std::shared_ptr<FakePacingClock> clock = std::make_shared<FakePacingClock>();
    std::unique_ptr<RecordingReader> reader;
};

// Parses header texts without a file. The protocol is kept as the code of a character, hence '3'
// and not 3, and an empty text is usable and leaves every field at its default.
TEST(RecordingHeaderTest, ParsesTheFiveFields) {
    struct Case {
        std::string text;
        // When false, the values after it are not compared; the loop then asks just for an error
        // text.
        bool usable;
        int protocol, color, cache;
        std::int64_t start;
        std::string contact;
    };
    const Case cases[] = {
        {"3#1700000000#16#300#Alice", true, '3', 16, 300, 1700000000, "Alice"},
        // Empty fields are dropped: the later ones move up.
        {"3##1700000000#16#300#Alice", true, '3', 16, 300, 1700000000, "Alice"},
        // Missing fields keep their defaults; extra ones are ignored.
        {"3#12", true, '3', 0, 0, 12, ""},
        {"3#1#8#0#Bob#extra", true, '3', 8, 0, 1, "Bob"},
        {"", true, 0, 0, 0, 0, ""},
        // The start is read like atol: up to the first non-digit, 0 without digits.
        {"3#17x#16#300#A", true, '3', 16, 300, 17, "A"},
        {"3#none#16#300#A", true, '3', 16, 300, 0, "A"},
        // Colour and cache must be numbers that fit.
        {"3#1#sixteen#300#A", false, 0, 0, 0, 0, ""},
        {"3#1#16#lots#A", false, 0, 0, 0, 0, ""},
        {"3#1#99999999999#300#A", false, 0, 0, 0, 0, ""},
        // The start is a time of ten digits of seconds at most, never below 0
        // (times counted from a start of either 64-bit end would overflow).
        {"3#9999999999#16#300#A", true, '3', 16, 300, 9999999999, "A"},
        {"3#10000000000#16#300#A", false, 0, 0, 0, 0, ""},
        {"3#-1#16#300#A", false, 0, 0, 0, 0, ""},
        {"3#-9223372036854775808#16#300#A", false, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto h = parseRecordingHeader(c.text, error);
        // ASSERT, because the comparisons below dereference h and must not be reached with an
        // empty optional.
        ASSERT_EQ(h.has_value(), c.usable);
        if (!c.usable) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(h->protocol, c.protocol);
        EXPECT_EQ(h->start, c.start);
        EXPECT_EQ(h->color, c.color);
        EXPECT_EQ(h->cache, c.cache);
        EXPECT_EQ(h->contact, c.contact);
    }
}

TEST_F(RecordingReaderTest, HeaderIsReadAndLogged) {
    RecordingReader& r = open(RecordingBuilder().header(header));
    ASSERT_TRUE(r.readHeader());
    EXPECT_EQ(r.header()->protocol, '3');
    EXPECT_EQ(r.offset(), 3 + static_cast<std::int64_t>(header.size()));
    // The protocol is logged as a number: the character '3' is 51.
    EXPECT_TRUE(logs.contains("protocol = 51 - start = 1700000000 - color = 16 - cache = 300 - contact = Alice"));
    EXPECT_TRUE(logs.contains("session.as2 (size = " + std::to_string(3 + header.size()) + ")"));
}

// The refusals follow the layout of the file: marker, length, text, fields. The empty builder
// gives a file that opens but has no marker. In the fourth case the length announces 0x20 = 32
// characters and 2 follow. The last text is complete, but its colour "x" fails in the parser.
TEST_F(RecordingReaderTest, FilesWithoutAUsableHeaderAreRefused) {
    const std::vector<std::pair<RecordingBuilder, std::string>> cases = {
        {RecordingBuilder().raw({'3', '#', '1'}), "no header marker"},
        {RecordingBuilder(), "no header marker"},
        {RecordingBuilder().raw({0xFF, 0x00}), "header length cut short"},
        {RecordingBuilder().raw({0xFF, 0x00, 0x20, '3', '#'}), "header text cut short"},
        {RecordingBuilder().header("3#1#x#300#A"), "the colour field is not a number"},
    };
    for (const auto& [builder, message] : cases) {
        SCOPED_TRACE(message);
        RecordingReader& r = open(builder);
        EXPECT_FALSE(r.readHeader());
        // A refused file must not leave a partly filled header for callers to pick up.
        EXPECT_FALSE(r.header().has_value());
        EXPECT_TRUE(logs.contains(message));
    }
}

TEST_F(RecordingReaderTest, MissingFileIsReported) {
    // Built directly, since open() would create the file first.
    RecordingReader missing((logs.path() / "absent.as2").string());
    EXPECT_FALSE(missing.openFile());
    EXPECT_TRUE(logs.contains("cannot open file (filename = " + (logs.path() / "absent.as2").string() + ")"));
}

// Reaching the end of the file where a record would begin is the ordinary end, -1, even if no
// record came before.
TEST_F(RecordingReaderTest, HeaderOnlyFileEndsAtOnce) {
    RecordingReader& r = open(RecordingBuilder().header(header));
    ASSERT_TRUE(r.readHeader());
    Bytes payload;
    EXPECT_EQ(r.readRecord(payload), -1);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(r.totalMs(), 0);
}

// A wait is the distance to the previous record: 2500 - 0, then 900 - 500 = 400 within the same
// second. The last two records give 0 and a negative distance, and neither adds an entry to the
// recorded waits.
TEST_F(RecordingReaderTest, RecordsArePacedByTheirTimes) {
    RecordingReader& r = open(RecordingBuilder()
                                  .header(header)
                                  .record(start, 0, {1})
                                  .record(start + 2, 500, {2, 2})    // 2.5 s later
                                  .record(start + 2, 900, {3})       // 400 ms later
                                  .record(start + 2, 900, {4})       // same time: no wait
                                  .record(start + 1, 0, {5}));       // out of order: no wait
    ASSERT_TRUE(r.readHeader());
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(payloads, (std::vector<Bytes>{{1}, {2, 2}, {3}, {4}, {5}}));
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{2500, 400}));
    EXPECT_TRUE(logs.contains("(sleep = 2500) (seconds = 1700000002) (_lastTimestampSecs = 1700000000)"));
    // The shorter wait takes place as well, but gets no log line.
    EXPECT_FALSE(logs.contains("(sleep = 400)"));
}

// The records are 400 ms apart and 150 ms go by between the two reads, so 400 - 150 = 250 ms
// remain. Waiting the full distance would make playback fall further behind with each slow read.
TEST_F(RecordingReaderTest, TimeSpentSinceThePreviousRecordCountsTowardsTheWait) {
    RecordingReader& r = open(RecordingBuilder().header(header).record(start, 0, {1}).record(start, 400, {2}));
    ASSERT_TRUE(r.readHeader());
    Bytes payload;
    ASSERT_EQ(r.readRecord(payload), 1);
    clock->advance(std::chrono::milliseconds(150));  // the viewer took its time to ask again
    ASSERT_EQ(r.readRecord(payload), 1);
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{250}));
}

TEST_F(RecordingReaderTest, RecordAfterOneStampedWithZeroMillisecondsIsPaced) {
    // The first record is told by a flag, not by a non-zero time.
    RecordingReader& r = open(RecordingBuilder().header("3#0#16#0#A").record(0, 0, {1}).record(0, 300, {2}));
    ASSERT_TRUE(r.readHeader());
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{300}));
}

// The first record counts as stamped at the start, position 0. The waits are then 200 - 0 and 1000
// - 200 = 800; without the raising, the second record would be waited for over some 1.7 billion
// seconds.
TEST_F(RecordingReaderTest, EarlyRecordsAreRaisedToTheStart) {
    RecordingReader& r = open(RecordingBuilder()
                                  .header(header)
                                  .record(1000, 0, {1})            // long before the start
                                  .record(start, 200, {2})         // 200 ms after the start
                                  .record(start + 1, 0, {3}));
    ASSERT_TRUE(r.readHeader());
    // The playing time is known before a record has been read.
    EXPECT_EQ(r.totalMs(), 1000);
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{200, 800}));
    EXPECT_EQ(r.elapsedMs(), 1000);
}

TEST_F(RecordingReaderTest, PositionMovesOnWhileTheNextRecordIsWaitedFor) {
    RecordingReader& r = open(RecordingBuilder().header(header).record(start, 0, {1}).record(start + 4, 0, {2}));
    ASSERT_TRUE(r.readHeader());
    Bytes payload;
    ASSERT_EQ(r.readRecord(payload), 1);
    EXPECT_EQ(r.elapsedMs(), 0);
    // Closed before the thread starts, because an ungated wait on this clock ends without the test
    // advancing it, and the position halfway could not be observed.
    clock->gate();
    auto second = std::async(std::launch::async, [&] { return r.readRecord(payload); });
    // Without this the position might be asked for before the other thread has begun its wait.
    ASSERT_TRUE(clock->waitSleeping(std::chrono::seconds(10)));
    EXPECT_EQ(r.elapsedMs(), 0);  // nothing of the wait has passed
    clock->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(r.elapsedMs(), 1500);
    clock->advance(std::chrono::milliseconds(10000));  // late: never beyond the record waited for
    // The clock has moved on by 1500 + 10000 = 11500 ms, yet the position stops at the 4000 of the
    // second record.
    EXPECT_EQ(r.elapsedMs(), 4000);
    clock->release();
    // Until get() returns, payload belongs to the reading thread.
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(r.elapsedMs(), 4000);
    EXPECT_EQ(r.totalMs(), 4000);
}

// The waits are 3000 and 5999999996999 ms; together they make the total of 5999999999999.
TEST_F(RecordingReaderTest, TenDigitTimesDoNotOverflowTheDelay) {
    // 4e9 seconds times 1000 is far beyond 32 bits.
    RecordingReader& r = open(RecordingBuilder()
                                  .header("3#4000000000#16#0#A")
                                  .record(4000000000, 0, {1})
                                  .record(4000000003, 0, {2})
                                  .record(9999999999, 999, {3}));
    ASSERT_TRUE(r.readHeader());
    EXPECT_EQ(r.totalMs(), (9999999999 - 4000000000) * 1000 + 999);
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{3000, (9999999999 - 4000000003) * 1000 + 999}));
}

// The result is 0, not -1, and the third record is not reached although it is intact.
TEST_F(RecordingReaderTest, ZeroLengthPayloadEndsThePlayback) {
    RecordingReader& r = open(RecordingBuilder().header(header).record(start, 0, {1}).record(start, 10, {}).record(start, 20, {3}));
    ASSERT_TRUE(r.readHeader());
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), 0);
    EXPECT_EQ(payloads.size(), 1u);
}

// Each time has ten characters of seconds and three of milliseconds; letters or a minus sign in
// either part are refused. The logged offset is where the bad record begins: 28 for the header,
// then 15 + 1 for the first record, so 44.
TEST_F(RecordingReaderTest, MalformedTimesEndThePlaybackWithALogLine) {
    for (const std::string& time : {std::string("1700000000ab0"), std::string("abcdefghij000"),
                                    std::string("-000000001000"), std::string("1700000000-01")}) {
        SCOPED_TRACE(time);
        RecordingReader& r = open(RecordingBuilder().header(header).record(start, 0, {1}).record(time, {2}));
        ASSERT_TRUE(r.readHeader());
        std::vector<Bytes> payloads;
        EXPECT_EQ(readAll(payloads), 0);
        EXPECT_EQ(payloads.size(), 1u);
        EXPECT_TRUE(logs.contains("malformed record time (offset = " +
                                  std::to_string(3 + header.size() + 15 + 1) + ")"));
    }
}

// The field holds '5', a NUL and 'x', and counts as 5 ms. The explicit length 3 is needed to carry
// the NUL into the string.
TEST_F(RecordingReaderTest, MillisecondsEndAtTheirFirstNulByte) {
    RecordingReader& r = open(RecordingBuilder()
                                  .header(header)
                                  .record(start, 0, {1})
                                  .record(std::string("1700000000", 10) + std::string("5\0x", 3), {2}));
    ASSERT_TRUE(r.readHeader());
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(clock->recordedWaits(), (std::vector<long long>{5}));
}

TEST_F(RecordingReaderTest, RecordCutShortAtTheEndIsNotPlayed) {
    RecordingBuilder builder;
    builder.header(header).record(start, 0, {1, 2, 3}).record(start, 5, {4, 5, 6});
    // Takes the last payload byte, so the second record announces three bytes and has two. This
    // ends like a plain end of file, with -1.
    builder.bytes.pop_back();
    RecordingReader& r = open(builder);
    ASSERT_TRUE(r.readHeader());
    EXPECT_EQ(r.totalMs(), 0);  // the cut record does not count
    std::vector<Bytes> payloads;
    EXPECT_EQ(readAll(payloads), -1);
    EXPECT_EQ(payloads, (std::vector<Bytes>{{1, 2, 3}}));
}

// Gives 0 rather than -1, so a closed reader is not mistaken for a finished recording. The offset
// outlives close(): the warning still names 28.
TEST_F(RecordingReaderTest, ReadingAfterCloseFailsWithAWarning) {
    RecordingReader& r = open(RecordingBuilder().header(header).record(start, 0, {1}));
    ASSERT_TRUE(r.readHeader());
    r.close();
    Bytes payload;
    EXPECT_EQ(r.readRecord(payload), 0);
    EXPECT_TRUE(logs.contains("file is closed (filename = " + file.string() + ") (offset = " +
                              std::to_string(3 + header.size()) + ")"));
}

}  // namespace
