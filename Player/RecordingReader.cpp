/*
 * Reads a recording by explicit file offsets and paces its records against a clock. openFile comes
 * first, then readHeader, which leaves `position` at the first record and walks the file once for
 * the total time. After that readNext takes one record, moving `position` only past a whole one,
 * and waitUntilDue holds it back until its place in the schedule kept by `anchor`; readRecord
 * chains the two. fileMutex guards the descriptor and progressMutex guards what elapsedMs shows,
 * while `position` and `anchor` have no lock, so calls that change them must not overlap.
 */
#include "Player/RecordingReader.h"

#include "logging/LogText.h"
#include "logging/Logger.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const std::string channel = "Player";
constexpr std::uint8_t headerMarker = 0xFF;
// Gaps longer than this are worth a log line.
constexpr std::int64_t loggedSleepMs = 1000;


// Needs two readable bytes; 0x01 0x2C gives 300.
std::uint16_t bigEndian16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }

}  // namespace

// A null clock is replaced by a steady one, so the pacing code can use `clock` unchecked. The file
// is not touched until openFile.
RecordingReader::RecordingReader(std::string fileName, std::shared_ptr<PacingClock> pacingClock)
    : name(std::move(fileName)), clock(pacingClock ? std::move(pacingClock) : std::make_shared<SteadyPacingClock>()) {}

RecordingReader::~RecordingReader() { close(); }

bool RecordingReader::openFile() {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Only a regular file will do: the reads use pread, which needs a seekable file, and the
    // cut-short checks need its size.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        logWarning(channel, logText(boost::format("cannot open file (filename = %1%)") % name));
        return false;
    }
    std::lock_guard lock(fileMutex);
    // An earlier descriptor is given up only now that the new file has passed its checks, so a
    // failed openFile leaves the old one in use.
    if (descriptor >= 0) ::close(descriptor);
    descriptor = fd;
    size = info.st_size;
    position = 0;
    logInfo(channel, logText(boost::format("%1% (size = %2%)") % name % size));
    return true;
}

bool RecordingReader::isOpen() const {
    std::lock_guard lock(fileMutex);
    return descriptor >= 0;
}

void RecordingReader::close() {
    std::lock_guard lock(fileMutex);
    if (descriptor >= 0) ::close(descriptor);
    // Makes a second close harmless, such as the destructor's after an explicit one, and makes
    // later reads return 0.
    descriptor = -1;
}

int RecordingReader::readBytes(std::size_t n, std::vector<std::uint8_t>& buffer) { return readAt(position, n, buffer); }

int RecordingReader::readAt(std::int64_t at, std::size_t n, std::vector<std::uint8_t>& buffer) {
    std::lock_guard lock(fileMutex);
    if (descriptor < 0) {
        logWarning(channel, logText(boost::format("file is closed (filename = %1%) (offset = %2%)") % name % at));
        return 0;
    }
    // The caller's bytes stay in front. Every failure below shrinks the buffer back to this
    // length, so no partly read data is left in it.
    const std::size_t kept = buffer.size();
    buffer.resize(kept + n);
    // pread may deliver less than asked, so the loop goes on from `done` until all n bytes are in.
    // With n = 0 nothing is read and the result is 0, the same as a failure; readHeader therefore
    // skips the read when the header text is empty.
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::pread(descriptor, buffer.data() + kept + done, n - done,
                                    static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        // A signal interrupted the call before it read anything: the same offset is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            buffer.resize(kept);
            if (got == 0) return -1;
            logError(channel, logText(boost::format("cannot read file (filename = %1%) (offset = %2%) (error = %3%) %4%") %
                                  name % at % errno % std::strerror(errno)));
            return 0;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int>(n);
}

bool RecordingReader::readHeader() {
    std::vector<std::uint8_t> bytes;
    if (readBytes(1, bytes) != 1 || bytes[0] != headerMarker) {
        logError(channel, logText(boost::format("not a recording: no header marker at the start (filename = %1%)") % name));
        return false;
    }
    // readBytes leaves the offset alone, so each part is counted here once it has been read. With
    // 40 bytes of header text the first record starts at 1 + 2 + 40 = 43.
    position += 1;
    bytes.clear();
    if (readBytes(2, bytes) != 2) {
        logError(channel, logText(boost::format("not a recording: header length cut short (filename = %1%)") % name));
        return false;
    }
    const std::uint16_t length = bigEndian16(bytes.data());
    position += 2;
    bytes.clear();
    if (length > 0 && readBytes(length, bytes) != length) {
        logError(channel, logText(boost::format("not a recording: header text cut short (filename = %1%) (length = %2%)") %
                              name % length));
        return false;
    }
    std::string error;
    auto parsed = parseRecordingHeader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
    if (!parsed) {
        logError(channel, logText(boost::format("not a usable recording: %1% (filename = %2%)") % error % name));
        return false;
    }
    // Has to be stored before measureTotal, which subtracts the header's start from the last
    // record's time.
    recordingHeader = std::move(parsed);
    const RecordingHeader& h = *recordingHeader;
    logInfo(channel, logText(boost::format("protocol = %1% - start = %2% - color = %3% - cache = %4% - contact = %5%") %
                         int(h.protocol) % h.start % h.color % h.cache % h.contact));
    // measureTotal starts its walk at `position`, so the header text must be counted first.
    position += length;
    measureTotal();
    return true;
}

std::optional<RecordingReader::RecordTime> RecordingReader::parseTime(const std::uint8_t* bytes) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    // Nothing separates the two time fields; they are told apart by their fixed widths, 10 and 3.
    const auto seconds = parseLeadingDecimal(std::string_view(text, 10));
    // The milliseconds end at the first NUL byte, if any.
    const std::string_view msField(text + 10, ::strnlen(text + 10, 3));
    const auto ms = parseLeadingDecimal(msField);
    if (!seconds || *seconds < 0 || !ms || *ms < 0 || *ms > 999) return std::nullopt;
    return RecordTime{*seconds, static_cast<std::uint16_t>(*ms)};
}

// Seconds before the header's start count as the start, so the result is not negative. With start
// = 100, a record at 102 s 250 ms gives 2250, and one at 98 s 250 ms gives 250.
std::int64_t RecordingReader::millisSinceStart(const RecordTime& t) const {
    const std::int64_t start = recordingHeader ? recordingHeader->start : 0;
    return (std::max(t.seconds, start) - start) * 1000 + t.ms;
}

void RecordingReader::measureTotal() {
    // Walks the records' preambles once, skipping the payloads: the total is
    // the time of the last complete record.
    std::int64_t at = position;
    std::optional<RecordTime> last;
    std::vector<std::uint8_t> preamble;
    for (;;) {
        // readAt appends, so without this the parsing below would see the first preamble again.
        preamble.clear();
        const int got = readAt(at, recordPreamble, preamble);
        if (got != static_cast<int>(recordPreamble)) break;
        const auto time = parseTime(preamble.data());
        const std::uint16_t length = bigEndian16(preamble.data() + 13);
        // Stops where readNext would: at a malformed time, an empty record or a payload reaching
        // past the end. A record at offset 100 with 50 payload bytes counts only if the file has
        // at least 165 bytes.
        if (!time || length == 0 || at + static_cast<std::int64_t>(recordPreamble) + length > size) break;
        last = time;
        at += static_cast<std::int64_t>(recordPreamble) + length;
    }
    total = last ? millisSinceStart(*last) : 0;
}

// The payload is in the buffer before the wait starts, so the result is 1 even when the wait is
// interrupted.
int RecordingReader::readRecord(std::vector<std::uint8_t>& buffer) {
    std::int64_t ms = 0;
    const int result = readNext(buffer, ms);
    if (result != 1) return result;
    waitUntilDue(ms);
    return 1;
}

int RecordingReader::readNext(std::vector<std::uint8_t>& buffer, std::int64_t& ms) {
    const std::int64_t recordOffset = position;
    std::vector<std::uint8_t> preamble;
    int result = readBytes(recordPreamble, preamble);
    // Ending exactly at `size` is the normal end. With 1000 bytes and a record start at 990, the
    // 10 bytes left cannot hold a preamble, so 990 is kept as the place of the cut.
    if (result == -1 && recordOffset < size) cutShort = recordOffset;
    if (result < 1) return result;
    const auto time = parseTime(preamble.data());
    if (!time) {
        logError(channel, logText(boost::format("malformed record time (offset = %1%) (filename = %2%)") % recordOffset % name));
        return 0;
    }
    const std::uint16_t length = bigEndian16(preamble.data() + 13);
    if (length == 0) return 0;  // an empty record ends the playback
    // Moved ahead for now, because readBytes reads the payload from `position`.
    position += static_cast<std::int64_t>(recordPreamble);
    result = readBytes(length, buffer);
    if (result < 1) {
        // A record cut short ends the playback as the end of the file does;
        // where it happened is kept for the player to say.
        if (result == -1) cutShort = recordOffset;
        // Back to the record's start, so that offset() does not point into the middle of a record.
        position = recordOffset;
        return result;
    }
    position += length;
    lastSecs = std::max(time->seconds, recordingHeader ? recordingHeader->start : 0);
    lastMs = time->ms;
    ms = millisSinceStart(*time);
    return 1;
}

// A record that is not yet due sleeps and keeps the schedule; one that is late, has no anchor or
// plays at speed 0 goes through handOver, which starts the schedule afresh from now.
bool RecordingReader::waitUntilDue(std::int64_t ms) {
    const PacingClock::TimePoint now = clock->now();
    double pace = 1.0;
    {
        std::lock_guard lock(progressMutex);
        pace = speed;
    }
    if (anchor && pace > 0) {
        // With the anchor at 5000 ms, a record at 6000 ms and speed 2, the gap of 1000 makes it
        // due 500 ms after the anchor was.
        const std::int64_t gap = ms - anchor->ms;
        // Due this long after the anchor was: time spent since then (the
        // viewer's request, reading, oversleeping) counts, so the schedule
        // does not drift.
        const auto due = anchor->due + std::chrono::duration_cast<PacingClock::TimePoint::duration>(
                                           std::chrono::duration<double, std::milli>(static_cast<double>(gap) / pace));
        if (due > now) {
            if (gap > loggedSleepMs)
                logDebug(channel, logText(boost::format("(sleep = %1%) (seconds = %2%) (_lastTimestampSecs = %3%)") % gap %
                                      lastSecs % ((recordingHeader ? recordingHeader->start : 0) + anchor->ms / 1000)));
            {
                // Published before the sleep so that elapsedMs can move towards this record. The
                // lock ends with the block; held through the sleep, it would stall every reader of
                // the position.
                std::lock_guard lock(progressMutex);
                upcoming = Upcoming{ms, due};
            }
            clock->sleepUntil(due);
            // Waking before `due` means the wait was broken off. `anchor` and `played` stay as
            // they were, so the same record can be waited for again on the same schedule.
            if (clock->now() < due) {
                std::lock_guard lock(progressMutex);
                upcoming.reset();
                return false;
            }
            anchor = Anchor{ms, due};
            std::lock_guard lock(progressMutex);
            played = ms;
            upcoming.reset();
            return true;
        }
    }
    handOver(ms);
    return true;
}

void RecordingReader::handOver(std::int64_t ms) {
    // A record that goes out late (or the first) starts the schedule again.
    anchor = Anchor{ms, clock->now()};
    std::lock_guard lock(progressMutex);
    played = ms;
    upcoming.reset();
}

// The position is taken before the speed changes, because elapsedMs scales the remaining wait by
// it. A record at 6000 ms due in 500 ms shows 5000 at speed 2; with the speed already at 4 it
// would show 4000, a jump back.
void RecordingReader::setSpeed(double newSpeed) {
    const std::int64_t shown = elapsedMs();
    {
        std::lock_guard lock(progressMutex);
        speed = newSpeed;
    }
    holdAt(shown);
}

// Without `upcoming`, elapsedMs returns `played` and stands still until the next wait begins.
void RecordingReader::holdAt(std::int64_t ms) {
    anchor = Anchor{ms, clock->now()};
    std::lock_guard lock(progressMutex);
    played = ms;
    upcoming.reset();
}

// Moves the reading place and the schedule together, whereas rewindTo moves only the first.
void RecordingReader::reposition(std::int64_t offset, std::int64_t ms) {
    position = offset;
    holdAt(ms);
}

std::int64_t RecordingReader::elapsedMs() const {
    std::optional<Upcoming> next;
    std::int64_t last = 0;
    {
        std::lock_guard lock(progressMutex);
        next = upcoming;
        last = played;
    }
    if (!next) return last;
    // The position closes in on the waited-for record as its time comes.
    double pace = 1.0;
    {
        std::lock_guard lock(progressMutex);
        // Speed 0 would make the time left 0 and show the next record's time at once, so it counts
        // as 1 here.
        pace = speed > 0 ? speed : 1.0;
    }
    const auto left = static_cast<std::int64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(next->due - clock->now()).count()) * pace);
    // If 4000 was played last and 6000 is due in 500 ms at speed 1, this shows 5500. The lower
    // bound keeps the position from falling behind `played`; the inner max keeps the bounds in
    // order, as std::clamp requires, when the next record's time is the earlier one.
    return std::clamp(next->ms - std::max<std::int64_t>(left, 0), last, std::max(last, next->ms));
}
