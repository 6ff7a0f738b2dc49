#pragma once

// Counts every heap allocation of the process (malloc, calloc, realloc and
// the aligned forms, so C++ new and the C libraries are all seen) while
// counting is switched on.

#include <cstdint>

void startCountingAllocations();
// Stops counting and returns the number of allocations since the start.
std::uint64_t stopCountingAllocations();
