// The counting allocator of benchmark builds (alloc_count.cpp).
#pragma once

#include <cstdint>

// malloc-family calls of the whole process so far.
uint64_t AllocationCount();
// The next n allocations print their call stacks to stderr.
void TraceAllocations(int64_t n);
