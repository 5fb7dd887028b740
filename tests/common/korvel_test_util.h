// Small helpers shared by the tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel_test {

// A token unique to this process and call: tests run in parallel, so every
// topic name, robot serial number and semaphore name a test makes goes
// through here.
inline std::string UniqueToken() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}() % 100000u;
  return std::to_string(::getpid()) + "x" + std::to_string(salt) + "x" +
         std::to_string(counter.fetch_add(1));
}

// Polls `pred` every `step` until it holds or `timeout` passes. The timeout
// is a hang guard only: give it generously, the host may pause for long.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout,
                    std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// Waits until `count()` (say, a simulated robot's command count) stops
// growing: the same over 200 ms (a hang guard of 10 s). Commands already on
// their way when a loop halts may reach a simulator on a busy host late.
template <class F>
bool Quiet(F count) {
  long last = count();
  return WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = count();
        const bool same = now == last;
        last = now;
        return same;
      },
      std::chrono::milliseconds(10000));
}

// The largest difference of two lists of the same length (1e9 when their
// lengths differ).
inline double MaxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = a.size() == b.size() ? 0.0 : 1e9;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// ThreadSanitizer starts a background thread of its own at the first thread
// that a process creates. Thread-count checks call this before they count,
// so that the sanitizer's thread is there in the baseline as well as after
// the test; elsewhere it does nothing.
inline void StartSanitizerThreads() {
#if defined(__SANITIZE_THREAD__)
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
#endif
}

}  // namespace korvel_test
