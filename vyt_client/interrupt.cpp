/*
 * Gives waits an interruptible sleep and stops robots without letting a failure escape. The check
 * and sleep functions only forward to korvel::base and keep no state here. Stopping is layered:
 * StopLiveRobotsQuietly picks robots by their latest real-time state and hands them to
 * StopRobotsQuietly, which asks StopFailureCause for a reason only after a Stop has thrown.
 */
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
// rad/s: a joint slower than this is standing still (the robot client's own
// threshold for a stopped robot).
constexpr double kStillVelocity = 0.017;
}  // namespace

void SetInterruptCheck(InterruptCheck check) noexcept { korvel::base::SetInterruptCheck(check); }

void ThrowIfInterrupted() { korvel::base::ThrowIfInterrupted(); }

void SleepInterruptible(double seconds) {
  // A negative duration becomes 0, and so does NaN: std::max returns its first argument unless the
  // second compares greater, so the order of the two arguments matters.
  korvel::base::SleepInterruptible(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
}

bool ClearFaultInterruptible(korvel::zum::Robot& robot, unsigned timeout_sec,
                             const std::function<void(double)>& sleep) {
  if (!sleep) return robot.ClearFault(timeout_sec);  // its wait is interruptible itself
  robot.ClearFault(0);  // sends the request; waits for nothing
  // The fault is read only after a full sleep: a timeout of 3 gives at most three sleeps and three
  // reads, and a timeout of 0 returns false without reading the fault.
  for (unsigned attempt = 1; attempt <= timeout_sec; ++attempt) {
    sleep(1.0);
    if (!robot.fault()) return true;
  }
  return false;
}

void StopRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                       const std::string& tag) noexcept {
  for (const auto& robot : robots) {
    if (!robot) continue;
    try {
      robot->Stop();
    } catch (const std::exception& e) {
      // Building the line can throw too, and the catch blocks beside this one do not cover a throw
      // from inside a handler. Without this inner try it would leave a noexcept function and end
      // the process before the remaining robots are tried.
      try {
        // The caller's tag in place of the robot client's (the text from
        // just behind its first "]" on).
        const std::string text = e.what();
        const std::size_t close = text.find(']');
        const std::string line =
            tag.empty() ? text : tag + (close == std::string::npos ? text : text.substr(close + 1));
        spdlog::error("{} [{}]{}", line, robot->info().serial_number, StopFailureCause(*robot));
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

std::string StopFailureCause(const korvel::zum::Robot& robot) {
  using korvel::zum::OperationalStatus;
  // Indexed by the numeric value of OperationalStatus, so the names must stay in the order of that
  // enum.
  static const char* const kStatusNames[] = {
      "UNKNOWN",   "READY",           "STARTUP", "ESTOP_NOT_RELEASED", "NOT_ENABLED", "RELEASING_BRAKE",
      "FAULT",     "CAT_0_STOPPED",   "REDUCED", "RECOVERY",           "MANUAL_MODE", "AUTO_MODE"};
  korvel::zum::RtRobotStates rt;
  if (!korvel::zum::ReadRealtimeStates(robot, rt)) return ": robot has sent no state";
  const int64_t silent_ns = MonotonicNowNs() - rt.arrival_ns;
  // Age is judged before the status, because the status in an old sample does not tell what the
  // robot is doing now.
  if (silent_ns > kStaleSampleBoundNs) {
    return ": robot sent no state for " + std::to_string(silent_ns / 1'000'000) + " ms";
  }
  if (!rt.operational) {
    switch (rt.operational_status) {
      case OperationalStatus::NOT_ENABLED:
        return ": robot is not enabled (Init enables it)";
      case OperationalStatus::ESTOP_NOT_RELEASED:
        return ": robot's e-stop is pressed";
      case OperationalStatus::FAULT:
        return ": robot is in fault";
      default: {
        const auto k = static_cast<std::size_t>(rt.operational_status);
        // A status beyond the table is printed as its number instead of being read past the end.
        const std::string name = k < sizeof(kStatusNames) / sizeof(kStatusNames[0])
                                     ? kStatusNames[k]
                                     : std::to_string(static_cast<int>(rt.operational_status));
        return ": robot is not operational (" + name + ")";
      }
    }
  }
  if (rt.mode == korvel::zum::Mode::UNKNOWN) return ": robot reports no control mode";
  return ": robot did not accept the switch to IDLE (refused or unanswered)";
}

void StopLiveRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                           int64_t stale_ns, const std::string& tag) noexcept {
  std::vector<std::shared_ptr<korvel::zum::Robot>> live;
  korvel::zum::RtRobotStates rt;
  for (const auto& robot : robots) {
    if (!robot) continue;
    const bool sampled = korvel::zum::ReadRealtimeStates(*robot, rt);
    // The test of `sampled` must come first: rt is shared by all iterations, so after a failed
    // read it may still hold the previous robot's values.
    if (!sampled || !rt.operational || MonotonicNowNs() - rt.arrival_ns > stale_ns) continue;
    bool moving = false;
    for (std::size_t j = 0; j < rt.n_link_velocity && j < rt.link_velocity.size(); ++j) {
      // One joint above the threshold in either direction is enough; a joint at exactly 0.017
      // counts as still.
      if (std::fabs(rt.link_velocity[j]) > kStillVelocity) moving = true;
    }
    if (moving) live.push_back(robot);
  }
  StopRobotsQuietly(live, tag);
}

}  // namespace vyt_client
}  // namespace korvel
