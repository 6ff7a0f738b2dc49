// Costs of the control channel: building and reading messages in memory, and
// the loopback round trip of the ready-for-update exchange through the
// controller's automatic answer.

#include "control/IPCMsg.h"
#include "control/IPCSocket.h"
#include "logging/Logger.h"
#include "tools/controller/ControlServer.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

namespace {

void BM_SerializeUpdateControls(benchmark::State& state) {
    const IPCUpdateControlsMsg msg(IPCControlFlags{}, 0, 8);
    for (auto _ : state) benchmark::DoNotOptimize(msg.serialize());
}
BENCHMARK(BM_SerializeUpdateControls);

void BM_ReadRequestStream(benchmark::State& state) {
    // A mix of requests with and without payloads.
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 100; ++i) {
        for (const auto& bytes : {IPCConnectMsg(0x7F000001u, 5900).serialize(), IPCRawMsg(IPCCode::changeColor, {16}).serialize(),
                                  IPCRawMsg(IPCCode::refresh).serialize()})
            stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (auto _ : state) {
        MemoryByteSource source(stream);
        while (readRequest(source).status == IPCReadStatus::ok) {
        }
    }
    state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_ReadRequestStream);

void BM_LoopbackReadyRoundTrip(benchmark::State& state) {
    ControlServer server;
    IPCSocket viewer;
    auto accepted = std::async(std::launch::async, [&] { return server.acceptViewer(std::chrono::seconds(10)); });
    if (viewer.connect("127.0.0.1", std::to_string(server.port())) != 0 || !accepted.get()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<std::uint8_t> reply;
    for (auto _ : state) {
        viewer.send(IPCReadyForUpdateMsg());
        if (viewer.readExact(reply, 2) != 2) {
            state.SkipWithError("no reply");
            return;
        }
    }
}
BENCHMARK(BM_LoopbackReadyRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "opcontrol-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    initLogging("opcontrol-bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
