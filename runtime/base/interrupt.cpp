/*
 * Makes long waits on a caller's thread breakable by polling one process-wide check. A long sleep
 * is cut into short slices with the check run between them, and a check that returns true unwinds
 * the wait by exception.
 */
#include "runtime/base/interrupt.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace korvel {
namespace base {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
constexpr std::chrono::milliseconds kSlice{20};
}  // namespace

void SetInterruptCheck(InterruptCheck check) noexcept { g_check.store(check); }

void ThrowIfInterrupted() {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // the check in between.
  const InterruptCheck check = g_check.load();
  if (check && check()) throw Interrupted{};
}

void SleepInterruptible(std::chrono::nanoseconds d) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::max(d, d.zero()));
  ThrowIfInterrupted();
  for (;;) {
    const auto now = clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(std::min<clock::duration>(end - now, kSlice));
    ThrowIfInterrupted();
  }
}

}  // namespace base
}  // namespace korvel
