#pragma once

// The two decoders the benchmark compares, each fed one captured stream from
// a socket (tools/capture/StreamFeeder) as its own client would read it.

#include <cstdint>
#include <vector>

// CPU time of the calling thread: what decoding costs, without the time the
// thread spent preempted by other processes of a busy machine.
double threadCpuSeconds();

struct DecodeRun {
    bool ok = false;
    double seconds = 0;               // decoding only, CPU time
    std::uint64_t pixels = 0;         // pixels of all decoded rectangles
    int updates = 0;
    std::uint64_t steadyAllocations = 0;  // after the first update
    std::vector<std::uint32_t> frame;     // final framebuffer, 32-bit pixels
};

struct StreamSetup {
    int width = 0;
    int height = 0;
    const std::vector<std::uint8_t>* stream = nullptr;
    bool countAllocations = false;
};

DecodeRun runOurs(const StreamSetup& setup);
DecodeRun runLibvncclient(const StreamSetup& setup);
