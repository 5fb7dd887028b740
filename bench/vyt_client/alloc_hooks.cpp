// The per-thread allocation counter of bench_support.h, on the shared
// interposer of the C allocator. Not for sanitizer builds.
#include "bench/vyt_client/bench_support.h"
#include "harness/alloc_counter.h"

namespace korvel_bench {
void ArmThisThread(bool armed) { t_armed = armed; }
long ThreadAllocations() { return t_allocations; }
}  // namespace korvel_bench
