// The recorder's follower of the agent's stream, fed arbitrary bytes in
// pieces (the first input byte sets their size) and then ended: it must read
// to the end and stop, finding starts or saying why not, without crashing,
// hanging or reading out of bounds.
#include "logging/Logger.h"
#include "tools/controller/AgentStreamFollower.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The follower logs what it finds: into a folder of its own.
    const auto folder = std::filesystem::temp_directory_path() / "fuzz_agent_stream_follower";
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    initLogging("fuzzfollower");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    ++data;
    --size;
    AgentStreamFollower follower;
    for (std::size_t at = 0; at < size; at += piece)
        follower.feed(data + at, std::min(piece, size - at), AgentStreamFollower::Clock::now());
    follower.finish();
    // Every start is claimed; the follower stops once the stream is read.
    // A start found before bytes that make no sense is dropped with the
    // stream, so a claim may come back empty.
    while (follower.waitForRecordingStart(std::chrono::seconds(30)))
        if (const auto start = follower.claimRecordingStart(); start && (start->width < 0 || start->height < 0))
            std::abort();
    if (follower.failure().empty()) std::abort();  // it stopped without saying why
    return 0;
}
