// Decodes each captured stream with this project's decoders and with
// Debian's libvncclient, in one run, and prints per capture the throughput of
// both (Mpixel/s of decoded rectangles, MB/s of stream), their ratio and the
// heap allocations per update after the first update.
//
//   op_decoder_bench [--repeat K] [--filter a,b] [captures directory] [seconds]
//
// Within one pass over the captures, each figure is the best of repeated runs
// over the whole stream, in CPU time of the decoding thread, so that the load
// of other processes on the machine disturbs it least; `seconds` (default 1)
// is the CPU time each decoder gets per capture. With --repeat the whole pass
// is made K times and each capture's line shows the median ratio of the
// passes and its lowest and highest. --filter keeps the captures whose names
// contain one of the comma-separated texts.

#include "PeerDecoders.h"
#include "tools/capture/CaptureFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <time.h>
#include <unistd.h>
#include <vector>

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

namespace {

struct Options {
    std::filesystem::path directory = OPVIEW_TESTDATA_DIR "/captures";
    double seconds = 1.0;
    int repeats = 1;
    std::vector<std::string> filters;
};

void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--repeat K] [--filter text,...] [captures directory] [seconds per decoder]\n",
                 program);
    std::exit(2);
}

double positiveNumber(const char* text, const char* program) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || value > 1e6) usage(program);
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--repeat" || arg == "--filter") && i + 1 >= argc) usage(argv[0]);
        if (arg == "--repeat") {
            const double k = positiveNumber(argv[++i], argv[0]);
            if (k < 1 || k > 1000 || k != int(k)) usage(argv[0]);
            options.repeats = int(k);
        } else if (arg == "--filter") {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                if (!item.empty()) options.filters.push_back(item);
        } else if (arg.starts_with("--")) {
            usage(argv[0]);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 2) usage(argv[0]);
    if (!positional.empty()) options.directory = positional[0];
    if (positional.size() == 2) options.seconds = positiveNumber(positional[1].c_str(), argv[0]);
    return options;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return file ? one + " " + five + " " + fifteen : "unknown";
}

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
        for (int s = 0; s < 24; s += 8)
            error += static_cast<std::uint64_t>(std::abs(int((a >> s) & 255) - int((b >> s) & 255)));
    }
    if (exact) return "exact";
    return double(error) / double(run.frame.size() * 3) < 4.0 ? "close" : "WRONG";
}

// One capture's figures: what the checked run found, and the best times of
// each pass.
struct Result {
    std::string name;
    std::filesystem::path file;
    int updates = 0;
    std::uint64_t pixels = 0;
    double streamBytes = 0;
    double oursAllocations = 0, theirAllocations = 0;
    const char* oursCheck = "";
    const char* theirCheck = "";
    std::vector<double> oursBest, theirBest;
};

bool failed(const char* check) { return std::strcmp(check, "FAILED") == 0; }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One pass over one capture. The first pass also checks both final frames
// and counts the allocations (those runs are not timed).
bool measure(Result& result, double budget, bool first) {
    CaptureFile capture;
    if (!readCaptureFile(result.file.string(), capture)) {
        std::fprintf(stderr, "cannot read %s\n", result.file.c_str());
        return false;
    }
    StreamSetup setup{capture.width, capture.height, &capture.stream, true};
    if (first) {
        const DecodeRun ours = runOurs(setup);
        const DecodeRun theirs = runLibvncclient(setup);
        result.updates = ours.updates;
        result.pixels = ours.pixels;
        result.streamBytes = double(capture.stream.size());
        result.oursCheck = frameCheck(ours, capture);
        result.theirCheck = frameCheck(theirs, capture);
        result.oursAllocations = double(ours.steadyAllocations) / std::max(1, ours.updates - 1);
        result.theirAllocations = double(theirs.steadyAllocations) / std::max(1, theirs.updates - 1);
    }
    // A decoder that failed has no time worth showing.
    const bool timeOurs = !failed(result.oursCheck), timeTheirs = !failed(result.theirCheck);

    // Whichever decoder has used less time runs next, so that the two share
    // the same stretch of machine load and each gets about the budget.
    setup.countAllocations = false;
    constexpr int minimumRuns = 3;
    Measured mo, mt;
    auto needs = [&](const Measured& m, bool timed) { return timed && (m.runs < minimumRuns || m.seconds < budget); };
    while (needs(mo, timeOurs) || needs(mt, timeTheirs)) {
        if (needs(mo, timeOurs) && (!needs(mt, timeTheirs) || mo.seconds <= mt.seconds))
            mo.add(runOurs(setup).seconds);
        else
            mt.add(runLibvncclient(setup).seconds);
    }
    if (timeOurs) result.oursBest.push_back(mo.best);
    if (timeTheirs) result.theirBest.push_back(mt.best);
    return true;
}

void printResult(const Result& r) {
    const double ours = median(r.oursBest), theirs = median(r.theirBest);
    auto rate = [](double amount, double seconds) { return seconds > 0 ? amount / seconds / 1e6 : 0.0; };
    char ratio[48] = "     -";
    if (!r.oursBest.empty() && r.oursBest.size() == r.theirBest.size()) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < r.oursBest.size(); ++i) ratios.push_back(r.theirBest[i] / r.oursBest[i]);
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::snprintf(ratio, sizeof ratio, "%6.2f [%5.2f-%5.2f]", median(ratios), *low, *high);
    }
    std::printf("%-24s %4d %9.2f | %10.1f %9.1f | %9.1f %8.1f | %-20s | %8.2f %7.2f | %s/%s\n", r.name.c_str(),
                r.updates, r.streamBytes / 1e6, rate(double(r.pixels), ours), rate(double(r.pixels), theirs),
                rate(r.streamBytes, ours), rate(r.streamBytes, theirs), ratio, r.oursAllocations, r.theirAllocations,
                r.oursCheck, r.theirCheck);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    std::vector<Result> results;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(options.directory, error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".cap.gz")) continue;
        const std::string name = file.substr(0, file.size() - 7);
        // Both clients decode at 32 bits here; the 16- and 8-bit captures
        // (named -16bpp, -8bpp) are for the tests.
        if (name.ends_with("bpp")) continue;
        const bool wanted = options.filters.empty() ||
                            std::any_of(options.filters.begin(), options.filters.end(),
                                        [&](const std::string& f) { return name.find(f) != std::string::npos; });
        if (!wanted) continue;
        Result result;
        result.name = name;
        result.file = entry.path();
        results.push_back(std::move(result));
    }
    if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", options.directory.c_str(), error.message().c_str());
        return 1;
    }
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.name < b.name; });
    if (results.empty()) {
        std::fprintf(stderr, "no captures%s in %s\n", options.filters.empty() ? "" : " matching the filter",
                     options.directory.c_str());
        return 1;
    }

    std::printf("%zu captures, %d pass(es), %.2f s CPU per decoder and capture in each; load average %s\n",
                results.size(), options.repeats, options.seconds, loadAverage().c_str());
    // The passes are made one after the other over all captures, so that a
    // change of machine load shows as spread rather than as a bias against
    // some captures.
    const bool progress = ::isatty(STDERR_FILENO);
    for (int pass = 0; pass < options.repeats; ++pass) {
        for (Result& result : results) {
            if (progress) std::fprintf(stderr, "\rpass %d/%d: %-24s", pass + 1, options.repeats, result.name.c_str());
            if (!measure(result, options.seconds, pass == 0)) return 1;
        }
    }
    if (progress) std::fprintf(stderr, "\r%60s\r", "");

    std::printf("%-24s %4s %9s | %10s %9s | %9s %8s | %-20s | %16s | %s\n", "capture", "upd", "stream MB",
                "ours Mpx/s", "lvc Mpx/s", "ours MB/s", "lvc MB/s", "ratio [min-max]", "alloc/u ours lvc",
                "frame ours/lvc");
    int wrong = 0;
    for (const Result& result : results) {
        printResult(result);
        wrong += failed(result.oursCheck) || std::strcmp(result.oursCheck, "WRONG") == 0;
    }
    std::printf("ratio: libvncclient time / our time (above 1: ours is faster), median of %d pass(es); "
                "load average now %s\n",
                options.repeats, loadAverage().c_str());
    return wrong ? 1 : 0;
}
