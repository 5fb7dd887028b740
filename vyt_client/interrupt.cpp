#include "vyt_client/interrupt.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "vyt_client/fault_guards.h"
#include "zum/realtime.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt_client {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
constexpr double kSliceSec = 0.02;
// rad/s: a joint slower than this is standing still (the robot client's own
// threshold for a stopped robot).
constexpr double kStillVelocity = 0.017;
}  // namespace

void SetInterruptCheck(InterruptCheck check) noexcept { g_check.store(check); }

void ThrowIfInterrupted() {
  const InterruptCheck check = g_check.load();
  if (check && check()) throw Interrupted{};
}

void SleepInterruptible(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, seconds)));
  ThrowIfInterrupted();
  for (;;) {
    const auto now = clock::now();
    if (now >= end) break;
    const auto slice = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kSliceSec));
    std::this_thread::sleep_for(std::min<clock::duration>(end - now, slice));
    ThrowIfInterrupted();
  }
}

bool ClearFaultInterruptible(korvel::zum::Robot& robot, unsigned timeout_sec,
                             const std::function<void(double)>& sleep) {
  robot.ClearFault(0);  // sends the request; waits for nothing
  for (unsigned attempt = 1; attempt <= timeout_sec; ++attempt) {
    if (sleep) {
      sleep(1.0);
    } else {
      SleepInterruptible(1.0);
    }
    if (!robot.fault()) return true;
  }
  return false;
}

void StopRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots) noexcept {
  for (const auto& robot : robots) {
    if (!robot) continue;
    try {
      robot->Stop();
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
    } catch (...) {
    }
  }
}

void StopLiveRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                           int64_t stale_ns) noexcept {
  std::vector<std::shared_ptr<korvel::zum::Robot>> live;
  korvel::zum::RtRobotStates rt;
  for (const auto& robot : robots) {
    if (!robot) continue;
    const bool sampled = korvel::zum::ReadRealtimeStates(*robot, rt);
    if (!sampled || !rt.operational || MonotonicNowNs() - rt.arrival_ns > stale_ns) continue;
    bool moving = false;
    for (std::size_t j = 0; j < rt.n_link_velocity && j < rt.link_velocity.size(); ++j) {
      if (std::fabs(rt.link_velocity[j]) > kStillVelocity) moving = true;
    }
    if (moving) live.push_back(robot);
  }
  StopRobotsQuietly(live);
}

}  // namespace vyt_client
}  // namespace korvel
