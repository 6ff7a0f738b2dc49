#pragma once

// A session of the demo agent recorded by the reference controlling
// application's relay, as opview runs it under a controlling application:
// the recordings the player's tests play back.
#include "Player/MemoryViewer.h"
#include "control/IPCMsg.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/FramebufferRelay.h"
#include "tools/demoagent/DemoAgent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct DemoRecordingOptions {
    int width = 640;
    int height = 480;
    int framesPerSecond = 20;
    int colour = 16;
    int cache = 300;
    int updates = 15;  // updates the live viewer draws while recording
};

// What the live viewer showed at the end.
struct LivePicture {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    std::shared_ptr<PictureAudit> audit = std::make_shared<PictureAudit>();
};

// Records the demo agent's desktop into file; the desktop is frozen before
// the end, so the last update is in the file. Failures are the test's.
inline void recordDemoSession(const std::string& file, const DemoRecordingOptions& o, LivePicture& live) {
    using namespace std::chrono_literals;
    demoagent::AgentOptions agentOptions;
    agentOptions.width = o.width;
    agentOptions.height = o.height;
    agentOptions.framesPerSecond = o.framesPerSecond;
    agentOptions.log = [](const std::string&) {};
    demoagent::DemoAgent agent(agentOptions);
    agent.start();

    FramebufferRelay relay("127.0.0.1", static_cast<std::uint16_t>(agent.port()));
    ControlServer control;
    control.setRecordingHandlers(
        [&] { return relay.startRecording(file, {o.colour, o.cache, relay.desktopName().value_or("")}); },
        [&] { relay.stopRecording(); });

    ControlledMemoryViewer viewer(control.port(), o.colour, live.audit);
    ASSERT_TRUE(control.acceptViewer(10s));
    ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, relay.port())));
    ASSERT_TRUE(control.waitFor(IPCCode::readyForUpdate, 10s));
    ASSERT_TRUE(viewer->waitUpdates(2, 10s));

    ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::recordBegin)));
    ASSERT_TRUE(control.waitFor(IPCCode::recordStart, 10s));
    ASSERT_TRUE(relay.recording());
    const int updatesAtStart = viewer->updateCount();
    ASSERT_TRUE(viewer->waitUpdates(updatesAtStart + o.updates, 60s));  // the recording sees the desktop move

    // Stop the desktop, let the last update arrive, end the session.
    agent.freeze();
    for (int i = 0; i < 100 && !agent.frozenView(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::close)));
    ASSERT_TRUE(relay.waitEnded(10s));
    viewer.join(10s);
    live.pixels = viewer->snapshot(live.width, live.height);
}
