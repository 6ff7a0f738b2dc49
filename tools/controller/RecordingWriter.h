#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

// Writes an .as2 recording: the header (0xFF, big-endian 16-bit length, the
// text "protocol#start#colour#cache#contact"), then records of ten digits of
// seconds, three of milliseconds, a big-endian 16-bit length and the bytes.
// Chunks longer than a record can hold are split over several records with
// the same time. Thread-safe.
class RecordingWriter {
public:
    using Clock = std::chrono::system_clock;

    struct Settings {
        int color = 8;
        int cache = 0;
        std::string contact;
    };

    // Creates the file and writes the header; false when it cannot.
    bool open(const std::string& path, const Settings& settings, Clock::time_point start = Clock::now());
    // Appends the bytes as records stamped with the given time.
    bool write(const std::vector<std::uint8_t>& bytes, Clock::time_point when = Clock::now());
    void close();
    bool isOpen() const;

private:
    mutable std::mutex mutex;  // the file
    std::ofstream out;
};
