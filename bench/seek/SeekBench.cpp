// Seeking in a recording as a reviewer does: opplay's window (Qt, on the
// display it finds, offscreen without one) plays the recording, and a
// sequence of seeks to moments drawn at random, both ways, each waits until
// the window's viewer shows that moment. Prints the time of each seek, their
// median and worst, and the memory the snapshots hold.
//
//   op_seek_bench RECORDING [--seeks N] [--seed S]
#include "Player/WinPlayer.h"
#include "logging/Logger.h"
#include "winfront/qt/QtApplication.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool waitUntil(const Player& player, bool (*done)(const PlaybackControl::State&), std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (done(player.state())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

long residentKilobytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kb;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: op_seek_bench RECORDING [--seeks N] [--seed S]\n");
        return 1;
    }
    const std::string file = argv[1];
    int seeks = 30;
    unsigned seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seeks") == 0) seeks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    initLogging("SeekBench");
    QtApplication application("opplay");
    WinPlayer player(file, {}, {});
    int failures = 0;
    std::thread driver([&] {
        // The first picture, then paused: every seek lands on a still window.
        if (!waitUntil(player, [](const PlaybackControl::State& s) { return s.totalMs > 0 && s.settled; },
                       std::chrono::seconds(30))) {
            std::fprintf(stderr, "the recording did not start\n");
            ++failures;
            player.closeAll();
            return;
        }
        player.setPaused(true);
        const std::int64_t total = player.state().totalMs;
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::int64_t> moment(0, total);
        std::vector<double> times;
        std::int64_t at = 0;
        for (int i = 0; i < seeks; ++i) {
            const std::int64_t target = moment(random);
            const auto started = Clock::now();
            player.seek(target);
            if (!waitUntil(player, [](const PlaybackControl::State& s) { return !s.seeking && s.settled; },
                           std::chrono::seconds(60))) {
                std::fprintf(stderr, "seek to %lld ms did not end\n", static_cast<long long>(target));
                ++failures;
                break;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            times.push_back(seconds);
            std::printf("seek %2d: %7.1f s -> %7.1f s  %s  %.3f s\n", i + 1, static_cast<double>(at) / 1000,
                        static_cast<double>(target) / 1000, target < at ? "back   " : "forward", seconds);
            at = target;
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            const auto stats = player.snapshotStats();
            std::printf("recording %.1f s, %zu seeks: median %.3f s, worst %.3f s; %zu snapshots, %.1f MiB; "
                        "resident %.1f MiB\n",
                        static_cast<double>(total) / 1000, times.size(), times[times.size() / 2], times.back(),
                        stats.count, static_cast<double>(stats.bytes) / (1 << 20),
                        static_cast<double>(residentKilobytes()) / 1024);
        }
        player.closeAll();
    });
    player.start();
    driver.join();
    player.stop();
    return failures == 0 ? 0 : 1;
}
