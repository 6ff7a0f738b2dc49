#pragma once

#include <atomic>
#include <cstdint>

// The viewer's flags reported to the controlling application, in report
// order. Written by several threads and read when a report is built: each
// flag is a relaxed atomic byte, so a report may mix old and new values but
// never reads a torn one.
struct ControlState {
    std::atomic<std::uint8_t> remoteFits{0};
    std::atomic<std::uint8_t> multiMonitor{0};
    std::atomic<std::uint8_t> handshaking{1};
    std::atomic<std::uint8_t> hasControl{0};
    std::atomic<std::uint8_t> taskManagerAllowed{0};
    std::atomic<std::uint8_t> featureFlag5{0};
    std::atomic<std::uint8_t> featureFlag6{0};
    std::atomic<std::uint8_t> startRecordingAllowed{0};
    std::atomic<std::uint8_t> windowed{1};
    std::atomic<std::uint8_t> notFitted{1};
};
