// Small helpers shared by the tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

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

// Polls `pred` every `step` until it holds or `timeout` passes.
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
