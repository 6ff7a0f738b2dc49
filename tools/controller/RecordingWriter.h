#pragma once

#include "rfb/RfbClient.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Writes an .as2 recording: the header (0xFF, big-endian 16-bit length, the
// text "protocol#start#colour#cache#contact"), then records of ten digits of
// seconds, three of milliseconds, a big-endian 16-bit length and the bytes.
// Chunks longer than a record can hold are split over several records with
// the same time. Thread-safe.
//
// The file holds the customer's screen and clipboard: it is created readable
// by its owner only, and an existing file is replaced only when asked. Times
// are taken from a steady clock, so that a step of the wall clock during a
// recording never becomes a wait in playback; only the header's start is the
// wall clock's. A failed write (a full disk, a quota, an I/O error) ends the
// recording at once: the file is cut back to its last whole record and
// closed, so it stays readable, and failure() says why.
class RecordingWriter {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        int color = 8;
        int cache = 0;
        std::string contact;
    };

    // Creates the file and writes the header; false, with failure() set and
    // no file left open, when it cannot. An existing file is refused unless
    // overwrite is set.
    bool open(const std::string& path, const Settings& settings, Clock::time_point start = Clock::now(),
              bool overwrite = false);
    // Appends the bytes as records stamped with the given time; false when
    // no recording is open or the write failed (the recording then ends).
    bool write(const std::vector<std::uint8_t>& bytes, Clock::time_point when = Clock::now());
    void close();
    bool isOpen() const;
    // Why the last open or write failed; empty when none did.
    std::string failure() const;

private:
    bool writeAll(const char* data, std::size_t size);
    void fail(const std::string& what);

    mutable std::mutex mutex;  // the file and the failure
    int fd = -1;
    std::string path;
    std::int64_t written = 0;  // bytes of whole records (and the header) in the file
    // The wall-clock time of the steady clock's start point of the recording.
    std::chrono::system_clock::time_point wallStart;
    Clock::time_point steadyStart;
    std::string failureText;
};

// The viewer's colour setting that asks for this pixel format, if any: what
// a recording's header carries for a stream in that format.
std::optional<int> colourSettingFor(const PixelFormat& format);
