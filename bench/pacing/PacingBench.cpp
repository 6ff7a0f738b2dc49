// How faithfully the recording reader paces records: over a generated
// recording with known gaps, the lateness of each record's hand-over against
// its due time (the first record's hand-over plus its recorded offset), as
// median and worst; then how fast records go when nothing waits (gaps of 0),
// the most a viewer that is the bottleneck can be fed; then how fast a real
// recording plays when the viewer is the bottleneck: a demo-agent session
// (the animated desktop at 60 frames a second), recorded through the
// controlling application's relay, replayed with its gaps removed into the
// memory viewer and into the window viewer (Qt, offscreen without a
// display), as opplay runs it.
#include "Player/MemoryViewer.h"
#include "Player/Player.h"
#include "Player/RecordingReader.h"
#include "Player/WinPlayer.h"
#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/FramebufferRelay.h"
#include "tools/demoagent/DemoAgent.h"
#include "winfront/qt/QtWindowSystem.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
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

std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

struct RecordedSession {
    double seconds = 0;  // how long it was recorded
    int updates = 0;     // updates the live viewer drew meanwhile
};

// Records `seconds` of a demo-agent session with a live viewer in memory,
// through the relay, as opcontrol --record does. (The agent's whole-screen
// scene cannot be used: its pictures are encoded once, on streams that the
// start of a recording restarts.)
RecordedSession recordSession(const std::filesystem::path& file, int width, int height, double seconds) {
    using namespace std::chrono_literals;
    demoagent::AgentOptions agentOptions;
    agentOptions.width = width;
    agentOptions.height = height;
    agentOptions.framesPerSecond = 60;
    agentOptions.log = [](const std::string&) {};
    demoagent::DemoAgent agent(agentOptions);
    agent.start();
    FramebufferRelay relay("127.0.0.1", static_cast<std::uint16_t>(agent.port()));
    ControlServer control;
    // The header carries the live viewer's settings: full colours, the
    // default cache of 300 MB (the agent's cache markers need it).
    control.setRecordingHandlers([&] { return relay.startRecording(file.string(), {100, 300, "bench"}); },
                                 [&] { relay.stopRecording(); });
    ControlledMemoryViewer live(control.port(), 100);
    RecordedSession session;
    if (control.acceptViewer(10s) && control.send(IPCConnectMsg(0x7F000001, relay.port())) &&
        control.waitFor(IPCCode::readyForUpdate, 10s) && control.send(IPCRawMsg(IPCCode::recordBegin)) &&
        control.waitFor(IPCCode::recordStart, 10s)) {
        const int before = live->updateCount();
        const auto began = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        session.updates = live->updateCount() - before;
        session.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }
    control.send(IPCRawMsg(IPCCode::close));
    relay.waitEnded(10s);
    live.join(10s);
    return session;
}

// The same records, every one stamped with the first one's time: nothing
// waits, the viewer sets the pace.
std::size_t removeGaps(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t& payloadBytes) {
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = bytes;
    std::size_t at = 3 + (std::size_t(std::uint8_t(bytes[1])) << 8 | std::uint8_t(bytes[2]));
    std::size_t records = 0;
    payloadBytes = 0;
    const std::string firstTime = bytes.substr(at, 13);
    while (at + 15 <= bytes.size()) {
        const std::size_t length = std::size_t(std::uint8_t(bytes[at + 13])) << 8 | std::uint8_t(bytes[at + 14]);
        out.replace(at, 13, firstTime);
        at += 15 + length;
        payloadBytes += length;
        ++records;
    }
    std::ofstream(to, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return records;
}

PlayerOptions benchPlayerOptions() {
    PlayerOptions o;
    o.controlPort = freePort();
    o.framebufferPort = freePort();
    o.endOfRecordingWait = std::chrono::milliseconds(0);
    return o;
}

// How long playing the file takes from start() to its return.
double playSeconds(Player& player) {
    const auto began = Clock::now();
    const bool played = player.start();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return played && player.failure().empty() ? seconds : -1;
}

void viewerBoundPlayback(const std::filesystem::path& dir) {
    constexpr int width = 1280, height = 800;
    const auto recorded = dir / "session.as2";
    const RecordedSession session = recordSession(recorded, width, height, 4.0);
    std::size_t payloadBytes = 0;
    const std::size_t records = removeGaps(recorded, dir / "no-gaps.as2", payloadBytes);
    std::printf("recorded: %dx%d desktop, %d updates in %.2f s live (%.1f updates/s), %zu records, %.1f MB\n",
                width, height, session.updates, session.seconds, session.updates / session.seconds, records,
                payloadBytes / 1e6);

    std::shared_ptr<MemoryViewer> memory;
    {
        Player player((dir / "no-gaps.as2").string(),
                      inProcessViewerFactory<MemoryViewer>([&](std::shared_ptr<MemoryViewer> v) { memory = v; }),
                      benchPlayerOptions());
        const double seconds = playSeconds(player);
        const int updates = memory ? memory->updateCount() : 0;
        if (player.recording().offset() != player.recording().fileSize())
            std::printf("the memory viewer did not play the whole recording\n");
        std::printf("viewer-bound playback, memory viewer: %d updates in %.2f s: %.1f updates/s, %.1f MB/s (%.1fx the live pace)\n",
                    updates, seconds, updates / seconds, payloadBytes / seconds / 1e6, session.seconds / seconds);
    }
    {
        QtApplication application("pacing_bench");
        WinPlayer player((dir / "no-gaps.as2").string(), benchPlayerOptions(), {});
        const double seconds = playSeconds(player);
        const int updates = memory ? memory->updateCount() : 0;  // the same stream
        std::printf("viewer-bound playback, window viewer (%s): %d updates in %.2f s: %.1f updates/s, %.1f MB/s (%.1fx the live pace)\n",
                    application.offscreen() ? "offscreen" : "on the display", updates, seconds, updates / seconds,
                    payloadBytes / seconds / 1e6, session.seconds / seconds);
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

    viewerBoundPlayback(dir);
    if (!std::getenv("PACING_BENCH_KEEP")) std::filesystem::remove_all(dir);
    return 0;
}
