// Reads a recording made of arbitrary bytes: header, then records until the
// reader stops, as a reviewer's player does: at changing speeds, with pauses,
// and going back to offsets of records read before (a seek). No input may
// crash, hang or read out of bounds; the pacing runs on a clock that never
// sleeps, so recorded gaps cost nothing.
#include "Player/RecordingReader.h"
#include "logging/Logger.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace {

class NoWaitClock : public PacingClock {
public:
    TimePoint now() override { return current; }
    void sleepUntil(TimePoint until) override {
        if (until > current) current = until;
    }
    void cancel() override {}

private:
    TimePoint current{};
};

std::filesystem::path recordingFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = std::filesystem::temp_directory_path() / "opview-fuzz";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    recordingFile = dir / ("recording-" + std::to_string(::getpid()) + ".as2");
    initLogging("Quorreel");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(recordingFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    RecordingReader reader(recordingFile.string(), std::make_shared<NoWaitClock>());
    if (!reader.openFile() || !reader.readHeader()) return 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::pair<std::int64_t, std::int64_t>> starts;  // offset and time of records read
    std::int64_t ms = 0;
    for (std::size_t n = 0;; ++n) {
        const std::int64_t offset = reader.offset();
        if (reader.readNext(payload, ms) != 1) break;
        payload.clear();
        starts.emplace_back(offset, ms);
        // The input's own bytes choose what the reviewer does next.
        switch (data[n % size] % 8) {
        case 0: reader.setSpeed(static_cast<double>(data[(n + 1) % size] % 70) / 4.0); break;
        case 1: reader.holdAt(ms); break;
        case 2:
            // Back to a record read before.
            reader.reposition(starts[data[(n + 1) % size] % starts.size()].first,
                              starts[data[(n + 1) % size] % starts.size()].second);
            continue;
        default: break;
        }
        reader.waitUntilDue(ms);
        if (n > 4 * size + 16) break;  // going back may repeat records: a bound ends every input
    }
    return 0;
}
