// Reads a recording made of arbitrary bytes: header, then records until the
// reader stops. No input may crash, hang or read out of bounds; the pacing
// runs on a clock that never sleeps, so recorded gaps cost nothing.
#include "Player/RecordingReader.h"
#include "logging/Logger.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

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
    while (reader.readRecord(payload) == 1) payload.clear();
    return 0;
}
