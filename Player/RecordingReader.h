#pragma once

#include "Player/PacingClock.h"
#include "Player/RecordingHeader.h"

#include <atomic>
#include <cstdint>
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

    // readRecord in two steps, for a player that may pause or seek while a
    // record waits: reads the next record (its time in milliseconds of the
    // recording) without waiting, with readRecord's results ...
    int readNext(std::vector<std::uint8_t>& buffer, std::int64_t& ms);
    // ... then waits until a record of that time is due at the current
    // speed, and counts it as handed over: true, or false when the wait was
    // interrupted (PacingClock::interrupt) or the clock cancelled before.
    bool waitUntilDue(std::int64_t ms);
    // Counts a record of that time as handed over without waiting for it.
    void handOver(std::int64_t ms);

    // The pacing's speed: playback time per real time (2: twice as fast), 0
    // for no waiting. From the position shown now, later records are due
    // after their gap at the new speed.
    void setSpeed(double speed);
    // The position shown is `ms` (a pause, a seek), and the next record is
    // due its gap from there once the playback goes on.
    void holdAt(std::int64_t ms);
    // The next record is read at `offset` (a record's start found by an
    // earlier read), as shown at `ms`.
    void reposition(std::int64_t offset, std::int64_t ms);
    // The next record is read at `offset` again; the position shown stays.
    void rewindTo(std::int64_t offset) { position = offset; }
    // Where the records end early: the offset of a record cut short, or -1
    // while none was met (the end of the file is not whole).
    std::int64_t cutShortAt() const { return cutShort; }

    void close();
    bool isOpen() const;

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

    mutable std::mutex fileMutex;  // the descriptor: a read vs. close
    int descriptor = -1;
    std::int64_t size = 0;

    std::optional<RecordingHeader> recordingHeader;
    std::int64_t position = 0;      // bytes consumed from the start of the file
    std::int64_t lastSecs = 0;      // the time read last, as in the file
    std::uint16_t lastMs = 0;
    std::int64_t cutShort = -1;
    // The pacing: a record of time t is due at anchorDue + (t - anchorMs) /
    // speed. The anchor moves to a record when it went out late (a slow
    // viewer gets no burst) and to the position shown on a pause, a seek or
    // a new speed. No anchor: the next record goes at once.
    struct Anchor {
        std::int64_t ms = 0;
        PacingClock::TimePoint due{};
    };
    std::optional<Anchor> anchor;
    // The playback position: the record handed over last, and the one being
    // waited for with the time it is due.
    struct Upcoming {
        std::int64_t ms = 0;
        PacingClock::TimePoint due{};
    };
    mutable std::mutex progressMutex;  // played, upcoming and speed: the playback thread vs. readers of the position
    std::int64_t played = 0;
    std::optional<Upcoming> upcoming;
    double speed = 1.0;
    std::atomic<std::int64_t> total{0};
};
