#pragma once

#include "crash/handler/ProcessSnapshot.h"

#include <cstdint>
#include <vector>

namespace crash {

// Lays a snapshot out as a minidump: header and stream directory, thread list
// (registers and stack of every thread), exception, memory list (the stacks
// and the code around the crash), module list with build ids, system
// information, process id, memory map (as memory information and as the
// Linux maps text), and the Linux /proc streams.
std::vector<std::uint8_t> writeMinidump(const ProcessSnapshot& snapshot);

}  // namespace crash
