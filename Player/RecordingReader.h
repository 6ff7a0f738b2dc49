#pragma once

#include "Player/PacingClock.h"
#include "Player/RecordingHeader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Reads an .as2 recording: a header (the byte 0xFF, a big-endian 16-bit
// length, the header text), then records up to the end of the file, each
//   10 ASCII digits   seconds (the header's start scale)
//    3 ASCII digits   milliseconds
//    2 bytes          payload length N, big-endian
//    N bytes          server-to-client bytes, passed on unchanged
// readRecord waits, through the pacing clock, until a record is due: a record
// goes out as long after the previous one as their times differ.
//
// Threads: openFile and readHeader run before playback starts; readRecord and
// readBytes run on the playback thread; close() may come from any thread, and
// waits for a read in progress (the mutex), so a read never runs on a closed
// file. The reader never relies on a file position: every read says where.
class RecordingReader {
public:
    static constexpr std::size_t recordPreamble = 15;  // seconds, milliseconds, length

    explicit RecordingReader(std::string fileName, std::shared_ptr<PacingClock> clock = {});
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // Opens the file for reading (others may go on reading and writing it).
    // Logs and returns false when it cannot.
    bool openFile();
    // Reads and checks the header; false (logged with the reason) when the
    // file does not start with a usable header. Also measures the recording's
    // total time from its last record.
    bool readHeader();
    // Appends n bytes read at the current offset: n, -1 when the file ends
    // first (nothing appended), 0 when the file is closed or cannot be read.
    // Does not advance the offset.
    int readBytes(std::size_t n, std::vector<std::uint8_t>& buffer);
    // Appends the next record's payload and waits until it is due: 1; -1 at
    // the end of the file (also inside a record cut short); 0 when the file
    // is closed, the payload length is 0 or a time field is malformed.
    int readRecord(std::vector<std::uint8_t>& buffer);
    void close();
    bool isOpen() const;

    // Both hooks of the player: when this reports true, records are not
    // paced and progress goes to onProgress instead.
    void setUnpaced(std::function<bool()> unpaced, std::function<void(std::int64_t)> onProgress);

    const std::string& fileName() const { return name; }
    void setFileName(std::string fileName) { name = std::move(fileName); }
    const std::optional<RecordingHeader>& header() const { return recordingHeader; }
    std::int64_t fileSize() const { return size; }
    std::int64_t offset() const { return position; }
    std::int64_t lastTimestampSecs() const { return lastSecs; }
    std::uint16_t lastTimestampMs() const { return lastMs; }
    // How far the playback has come, in milliseconds of the recording: the
    // time of the last record handed over, moving on with the clock while
    // the next record is waited for (any thread).
    std::int64_t elapsedMs() const;
    // The time of the recording's last record (0 until the header was read).
    std::int64_t totalMs() const { return total; }

private:
    struct RecordTime {
        std::int64_t seconds = 0;
        std::uint16_t ms = 0;
    };
    // Parses the 13 time bytes; nothing when they are not a time.
    static std::optional<RecordTime> parseTime(const std::uint8_t* bytes);
    int readAt(std::int64_t at, std::size_t n, std::vector<std::uint8_t>& buffer);
    std::int64_t millisSinceStart(const RecordTime& t) const;
    void measureTotal();

    std::string name;
    std::shared_ptr<PacingClock> clock;
    std::function<bool()> unpaced;
    std::function<void(std::int64_t)> progress;

    mutable std::mutex fileMutex;  // the descriptor: a read vs. close
    int descriptor = -1;
    std::int64_t size = 0;

    std::optional<RecordingHeader> recordingHeader;
    std::int64_t position = 0;      // bytes consumed from the start of the file
    std::int64_t lastSecs = 0;      // the previous record's time
    std::uint16_t lastMs = 0;
    bool previousRecord = false;    // whether a record was read before
    PacingClock::TimePoint previousDue{};  // when the previous record was due
    // The playback position: the record handed over last, and the one being
    // waited for with the time it is due.
    struct Upcoming {
        std::int64_t ms = 0;
        PacingClock::TimePoint due{};
    };
    mutable std::mutex progressMutex;  // played and upcoming: the playback thread vs. readers of the position
    std::int64_t played = 0;
    std::optional<Upcoming> upcoming;
    std::atomic<std::int64_t> total{0};
};
