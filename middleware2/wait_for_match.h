// Bounded polling used by the endpoints' WaitForMatch calls.
#pragma once

#include <chrono>
#include <cmath>
#include <thread>

namespace korvel {
namespace middleware2 {
namespace detail {

// Polls `done` every 2 ms until it returns true or `timeout_sec` seconds have
// passed; returns the last result. A time-out that is not positive (or NaN)
// checks once; an infinite one is capped at one day.
template <typename Pred>
bool PollUntil(Pred&& done, double timeout_sec) {
  if (done()) return true;
  if (!(timeout_sec > 0.0)) return false;
  constexpr double kMaxWaitSec = 86400.0;
  const double bounded = timeout_sec < kMaxWaitSec ? timeout_sec : kMaxWaitSec;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(bounded));
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done()) return true;
  }
  return done();
}

}  // namespace detail
}  // namespace middleware2
}  // namespace korvel
