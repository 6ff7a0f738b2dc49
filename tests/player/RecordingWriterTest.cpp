// The recorder's file: private to its owner, never replaced unasked, its
// record gaps from a steady clock, and a failed write ending the recording
// with a file that is still readable.

#include "Player/RecordingReader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tools/controller/ControllerApp.h"
#include "tools/controller/RecordingWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

const RecordingWriter::Settings settings{16, 300, "Alice"};

// Every record of a recording, with its time in milliseconds.
std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> readAll(const std::filesystem::path& file) {
    LogCapture logs;  // the reader logs what it reads
    RecordingReader reader(file.string());
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> records;
    if (!reader.openFile() || !reader.readHeader()) return records;
    for (std::vector<std::uint8_t> bytes; reader.readRecord(bytes) == 1; bytes.clear())
        records.emplace_back(reader.lastTimestampSecs() * 1000 + reader.lastTimestampMs(), bytes);
    return records;
}

TEST(RecordingWriter, CreatesAPrivateFileAndReplacesOneOnlyWhenAsked) {
    TempDir dir;
    const auto file = dir.path() / "session.as2";
    RecordingWriter writer;
    ASSERT_TRUE(writer.open(file.string(), settings));
    ASSERT_TRUE(writer.write({1, 2, 3}));
    writer.close();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The first recording stays whole when a second one names its file.
    EXPECT_FALSE(writer.open(file.string(), settings));
    EXPECT_FALSE(writer.isOpen());
    EXPECT_NE(writer.failure().find("will not replace"), std::string::npos) << writer.failure();
    EXPECT_EQ(readAll(file).size(), 1u);

    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(writer.open(file.string(), settings, RecordingWriter::Clock::now(), true));
    writer.close();
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(readAll(file).empty());
}

TEST(RecordingWriter, GapsBetweenRecordsComeFromTheSteadyClock) {
    TempDir dir;
    const auto file = dir.path() / "gaps.as2";
    RecordingWriter writer;
    const auto start = RecordingWriter::Clock::now();
    ASSERT_TRUE(writer.open(file.string(), settings, start));
    ASSERT_TRUE(writer.write({1}, start));
    ASSERT_TRUE(writer.write({2}, start + 2500ms));
    ASSERT_TRUE(writer.write({3}, start + 2501ms));
    writer.close();
    const auto records = readAll(file);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first - records[0].first, 2500);
    EXPECT_EQ(records[2].first - records[1].first, 1);
    // The header's start is the wall clock's.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(records[0].first - now), 60'000);
}

TEST(RecordingWriter, AHeaderThatCannotBeWrittenLeavesNoWriterOpen) {
    RecordingWriter writer;
    EXPECT_FALSE(writer.open("/dev/full", settings, RecordingWriter::Clock::now(), true));
    EXPECT_FALSE(writer.isOpen());
    EXPECT_NE(writer.failure().find("No space left"), std::string::npos) << writer.failure();
    EXPECT_FALSE(writer.write({1}));
    struct stat info {};
    EXPECT_EQ(::stat("/dev/full", &info), 0);  // the device is not touched
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A write that fails half-way (here the file-size limit, as a full disk
// would) ends the recording; the file keeps every whole record before it.
TEST(RecordingWriter, AFailedWriteEndsTheRecordingAndKeepsTheWholeRecords) {
    TempDir dir;
    const auto file = dir.path() / "full.as2";
    RecordingWriter writer;
    ASSERT_TRUE(writer.open(file.string(), settings));
    ASSERT_TRUE(writer.write(std::vector<std::uint8_t>(100, 7)));
    const std::uintmax_t headerAndFirst = std::filesystem::file_size(file);

    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool second = writer.write(std::vector<std::uint8_t>(100, 8));
    const bool third = writer.write(std::vector<std::uint8_t>(100, 9));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_NE(writer.failure().find("cannot write to"), std::string::npos) << writer.failure();
    EXPECT_FALSE(writer.write({1}));
    const auto records = readAll(file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].second, std::vector<std::uint8_t>(100, 8));
    // Nothing of the third record is left behind the second.
    EXPECT_EQ(std::filesystem::file_size(file), headerAndFirst + 15 + 100);
}

TEST(RecordingFileNames, LaterRecordingsOfASessionAreNumbered) {
    EXPECT_EQ(recordingFileName("rec/session.as2", 1), "rec/session.as2");
    EXPECT_EQ(recordingFileName("rec/session.as2", 2), "rec/session-2.as2");
    EXPECT_EQ(recordingFileName("rec.d/session", 3), "rec.d/session-3");
    EXPECT_EQ(recordingFileName(".as2", 2), ".as2-2");
}

}  // namespace
