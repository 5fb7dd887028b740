// Interposes the C allocator to count, per thread, the allocations a thread
// makes while it is armed (see bench_support.h). Not for sanitizer builds.
#include <cstddef>

#include "bench/vyt_client/bench_support.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
thread_local bool t_armed = false;
thread_local long t_count = 0;
inline void Count() {
  if (t_armed) ++t_count;
}
}  // namespace

namespace korvel_bench {
void ArmThisThread(bool armed) { t_armed = armed; }
long ThreadAllocations() { return t_count; }
}  // namespace korvel_bench

extern "C" {
void* malloc(std::size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  Count();
  return __libc_memalign(a, n);
}
void* memalign(std::size_t a, std::size_t n) {
  Count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  Count();
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
}
