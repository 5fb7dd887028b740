// Waits on the caller's thread that the caller can interrupt. Init and
// SyncPose wait for robots for seconds to minutes on the thread that called
// them; the Python module installs a check for a pending signal (Ctrl-C), and
// every such wait runs it between short sleeps.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/interrupt.h"
#include "zum/robot.h"

namespace korvel {
namespace zum {
class Robot;
}
namespace vyt_client {

// True when the caller asked to stop waiting. Runs on the caller's thread.
// One check serves the process (korvel::base's): the robot client's waits
// and the scheduler's run it too.
using InterruptCheck = korvel::base::InterruptCheck;

// Installs the process-wide check (nullptr: none, the default).
void SetInterruptCheck(InterruptCheck check) noexcept;

// Thrown by the waits below when the check fired. Deliberately not a
// std::exception: the re-tagging and logging blocks that catch those let it
// pass, up to the binding that turns it into the caller's own interrupt. The
// robot client's own (a robot's construction interrupted) is the same type.
using Interrupted = korvel::base::Interrupted;

// Throws Interrupted when the installed check fires.
void ThrowIfInterrupted();

// Sleeps `seconds`, running the check at least every 20 ms.
void SleepInterruptible(double seconds);

// korvel::zum::Robot::ClearFault (the request, then up to `timeout_sec`
// seconds, polled every second and interruptible, for the fault to go), with
// `sleep(seconds)`, when given, doing each second's sleep instead (a caller
// that watches the robot meanwhile); it must be interruptible too.
bool ClearFaultInterruptible(korvel::zum::Robot& robot, unsigned timeout_sec,
                             const std::function<void(double)>& sleep = nullptr);

// Runs `wait`; when it is interrupted, stops every robot in `robots` (so
// that none goes on moving; failures are logged, not thrown, under `tag` as
// StopRobotsQuietly says) and lets the interrupt go on.
template <class F>
void StopRobotsIfInterrupted(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                             F&& wait, const std::string& tag = std::string());

// Stops every robot in `robots`, each tried whatever the others did; a
// failure is logged at err as the robot client's text, the robot's serial
// number and why (StopFailureCause): "[korvel::zum::Robot::Stop] Failed to
// stop the robot [<sn>]: <cause>", or, with a `tag`, that text with the tag
// in place of the robot client's ("<tag> Failed to stop the robot [<sn>]:
// <cause>", as a controller's destructor words it). Never throws.
void StopRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                       const std::string& tag = std::string()) noexcept;

// Why `robot` refused the switch to IDLE that its Stop asks for, as the robot
// reports it, to follow the serial number of a failed stop:
//   ": robot has sent no state"
//   ": robot sent no state for <n> ms"  (silent beyond kStaleSampleBoundNs)
//   ": robot is not enabled (Init enables it)"
//   ": robot's e-stop is pressed"
//   ": robot is in fault"
//   ": robot is not operational (<status>)"  (any other such status)
//   ": robot reports no control mode"
//   ": robot did not accept the switch to IDLE (refused or unanswered)"
std::string StopFailureCause(const korvel::zum::Robot& robot);

// Stops every robot in `robots` that is moving and can still be commanded:
// operational, with a state sample younger than `stale_ns`, a joint faster
// than 0.017 rad/s. A robot that went silent is not asked (its request could
// only time out, and the caller is waiting); one that is not operational is
// not moving under a command; one standing still is left in its mode, so
// that the call can be tried again without a new Init. Failures are logged,
// not thrown.
void StopLiveRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                           int64_t stale_ns, const std::string& tag = std::string()) noexcept;

// Runs `wait`, a wait of Init or SyncPose; when it is interrupted, stops
// every robot (as StopRobotsIfInterrupted); when it fails, stops the moving
// robots that can still be commanded (StopLiveRobotsQuietly), so that no
// robot is left moving; then the interrupt or failure goes on unchanged. A
// stop that fails is logged under `tag` (the caller's, e.g. its Init tag).
template <class F>
void StopRobotsIfFailed(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots, int64_t stale_ns,
                        F&& wait, const std::string& tag = std::string());

template <class F>
void StopRobotsIfInterrupted(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                             F&& wait, const std::string& tag) {
  try {
    wait();
  } catch (const Interrupted&) {
    StopRobotsQuietly(robots, tag);
    throw;
  }
}

template <class F>
void StopRobotsIfFailed(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots, int64_t stale_ns,
                        F&& wait, const std::string& tag) {
  try {
    StopRobotsIfInterrupted(robots, wait, tag);
  } catch (const std::exception&) {
    StopLiveRobotsQuietly(robots, stale_ns, tag);
    throw;
  }
}

}  // namespace vyt_client
}  // namespace korvel
