// How faithfully the recording reader paces records: over a generated
// recording with known gaps, the lateness of each record's hand-over against
// its due time (the first record's hand-over plus its recorded offset), as
// median and worst; then how fast records go when nothing waits (gaps of 0),
// the most a viewer that is the bottleneck can be fed.
#include "Player/RecordingReader.h"
#include "logging/Logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void writeRecording(const std::filesystem::path& file, const std::vector<int>& offsetsMs, std::size_t payload) {
    std::ofstream out(file, std::ios::binary);
    const std::string header = "3#1700000000#100#0#bench";
    out.put(static_cast<char>(0xFF)).put(static_cast<char>(header.size() >> 8)).put(static_cast<char>(header.size()));
    out << header;
    const std::vector<char> bytes(payload, 'x');
    for (int offset : offsetsMs) {
        char time[16];
        std::snprintf(time, sizeof time, "%010lld%03d", 1700000000LL + offset / 1000, offset % 1000);
        out.write(time, 13);
        out.put(static_cast<char>(payload >> 8)).put(static_cast<char>(payload));
        out.write(bytes.data(), static_cast<std::streamsize>(payload));
    }
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "opplay-pacing-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    initLogging("Quorreel");

    // Gaps of 1 to 40 ms in a fixed pattern, 400 records (about 8 s).
    std::vector<int> offsets;
    for (int i = 0, t = 0; i < 400; ++i, t += 1 + (i * 7) % 40) offsets.push_back(t);
    writeRecording(dir / "paced.as2", offsets, 1000);
    RecordingReader paced((dir / "paced.as2").string());
    if (!paced.openFile() || !paced.readHeader()) return 1;
    std::vector<double> lateness;
    std::vector<std::uint8_t> payload;
    Clock::time_point first;
    for (std::size_t i = 0; paced.readRecord(payload) == 1; ++i) {
        const auto handedOver = Clock::now();
        payload.clear();
        if (i == 0) first = handedOver;
        const auto due = first + std::chrono::milliseconds(offsets[i] - offsets[0]);
        lateness.push_back(std::chrono::duration<double, std::milli>(handedOver - due).count());
    }
    std::sort(lateness.begin(), lateness.end());
    std::printf("pacing: %zu records, lateness median %.3f ms, 99th %.3f ms, worst %.3f ms, earliest %.3f ms\n",
                lateness.size(), lateness[lateness.size() / 2], lateness[lateness.size() * 99 / 100], lateness.back(),
                lateness.front());

    // No gaps: records as fast as the reader hands them over.
    const std::size_t count = 20000, size = 16384;
    writeRecording(dir / "burst.as2", std::vector<int>(count, 0), size);
    RecordingReader burst((dir / "burst.as2").string());
    if (!burst.openFile() || !burst.readHeader()) return 1;
    const auto start = Clock::now();
    std::size_t records = 0;
    while (burst.readRecord(payload) == 1) {
        payload.clear();
        ++records;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("unpaced: %zu records of %zu bytes in %.3f s: %.0f records/s, %.0f MB/s\n", records, size, seconds,
                records / seconds, records * size / seconds / 1e6);
    std::filesystem::remove_all(dir);
    return 0;
}
