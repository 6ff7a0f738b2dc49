// Decodes each captured stream with this project's decoders and with
// Debian's libvncclient, in one run, and prints per capture the throughput of
// both (Mpixel/s of decoded rectangles, MB/s of stream), their ratio and the
// heap allocations per update after the first update.
//
//   op_decoder_bench [captures directory] [seconds per decoder and capture]
//
// Each figure is the best of repeated runs over the whole stream, in CPU
// time of the decoding thread, so that the load of other processes on the
// machine disturbs it least.

#include "PeerDecoders.h"
#include "tools/capture/CaptureFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <time.h>
#include <vector>

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

namespace {

// Total time spent and the best single run.
struct Measured {
    double seconds = 0;
    double best = 1e9;
    int runs = 0;
    void add(double s) {
        seconds += s;
        best = std::min(best, s);
        ++runs;
    }
};

// Whether the decoded frame is the server's (exactly, or for JPEG closely).
const char* frameCheck(const DecodeRun& run, const CaptureFile& capture) {
    if (!run.ok) return "FAILED";
    const auto* reference = reinterpret_cast<const std::uint32_t*>(capture.reference.data());
    std::uint64_t error = 0;
    bool exact = true;
    for (std::size_t i = 0; i < run.frame.size(); ++i) {
        const std::uint32_t a = run.frame[i] & 0xFFFFFFu, b = reference[i] & 0xFFFFFFu;
        if (a == b) continue;
        exact = false;
        for (int s = 0; s < 24; s += 8) error += static_cast<std::uint64_t>(std::abs(int((a >> s) & 255) - int((b >> s) & 255)));
    }
    if (exact) return "exact";
    return double(error) / double(run.frame.size() * 3) < 4.0 ? "close" : "WRONG";
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : OPVIEW_TESTDATA_DIR "/captures";
    const double budget = argc > 2 ? std::atof(argv[2]) : 1.0;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().string().ends_with(".cap.gz")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no captures in %s\n", dir.c_str());
        return 1;
    }

    std::printf("%-20s %7s %9s | %9s %9s | %9s %9s | %6s | %11s %11s | %s\n", "capture", "updates", "stream KB",
                "ours Mpx/s", "lvc Mpx/s", "ours MB/s", "lvc MB/s", "ratio", "ours alloc/u", "lvc alloc/u",
                "frame ours/lvc");
    int wrong = 0;
    for (const auto& file : files) {
        CaptureFile capture;
        if (!readCaptureFile(file.string(), capture)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        StreamSetup setup{capture.width, capture.height, &capture.stream, true};
        const DecodeRun ours = runOurs(setup);
        const DecodeRun theirs = runLibvncclient(setup);
        const char* oursCheck = frameCheck(ours, capture);
        const char* theirsCheck = frameCheck(theirs, capture);
        wrong += oursCheck[0] == 'F' || oursCheck[0] == 'W';

        // Alternate the two so that both see the same machine load.
        setup.countAllocations = false;
        Measured mo, mt;
        while (mo.seconds < budget || mt.seconds < budget || mo.runs < 5) {
            mo.add(runOurs(setup).seconds);
            mt.add(runLibvncclient(setup).seconds);
        }
        const double oursTime = mo.best, theirsTime = mt.best;
        const double pixels = double(ours.pixels), bytes = double(capture.stream.size());
        const int steadyUpdates = std::max(1, ours.updates - 1);
        std::string name = file.filename().string();
        name.resize(name.size() - 7);
        std::printf("%-20s %7d %9.1f | %9.1f %9.1f | %9.1f %9.1f | %6.2f | %11.2f %11.2f | %s/%s\n", name.c_str(),
                    ours.updates, bytes / 1024, pixels / oursTime / 1e6, pixels / theirsTime / 1e6,
                    bytes / oursTime / 1e6, bytes / theirsTime / 1e6, theirsTime / oursTime,
                    double(ours.steadyAllocations) / steadyUpdates,
                    double(theirs.steadyAllocations) / std::max(1, theirs.updates - 1), oursCheck, theirsCheck);
    }
    std::printf("ratio: libvncclient time / our time (above 1: ours is faster)\n");
    return wrong ? 1 : 0;
}
