// Counts the heap allocations of one thread: every malloc, calloc, realloc and aligned
// allocation, and so every operator new, made while counting is on. Linked into a benchmark
// program, it replaces the C library's allocation functions for the whole program.
#pragma once

#include <cstdint>

// Starts or stops counting on the calling thread; other threads are never counted.
void CountAllocations(bool on) noexcept;
// Allocations counted on the calling thread so far.
std::uint64_t AllocationsCounted() noexcept;
