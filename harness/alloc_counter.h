// Counts heap allocations by interposing the C allocator. Every malloc,
// calloc, realloc and aligned allocation adds one
//   - to `g_allocations` while `g_armed` is true (any thread), and
//   - while the calling thread's own `t_armed` is true, to that thread's
//     `t_allocations` and to `g_thread_allocations`, the sum over the armed
//     threads (a real-time task arms its thread for the span of its step, so
//     other threads' allocations are not charged to it).
// Include it in exactly one source file of an executable, and not in a
// sanitizer build (the sanitizers interpose the same calls).
#pragma once

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_thread_allocations{0};
thread_local bool t_armed = false;
thread_local long t_allocations = 0;
inline void Count() {
  if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_armed) {
    ++t_allocations;
    g_thread_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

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
