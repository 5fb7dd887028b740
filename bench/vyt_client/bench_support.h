// Helpers of the transparent-client benchmarks: a heap-allocation counter per
// thread (alloc_hooks.cpp interposes the C allocator with
// harness/alloc_counter.h).
#pragma once

namespace korvel_bench {

// Allocations counted on the calling thread while it is armed.
void ArmThisThread(bool armed);
long ThreadAllocations();

}  // namespace korvel_bench
