// Waits on the caller's thread that the caller can interrupt. Init and
// SyncPose wait for robots for seconds to minutes on the thread that called
// them; the Python module installs a check for a pending signal (Ctrl-C), and
// every such wait runs it between short sleeps.
#pragma once

#include <memory>
#include <vector>

namespace korvel {
namespace zum {
class Robot;
}
namespace vyt_client {

// True when the caller asked to stop waiting. Runs on the caller's thread.
using InterruptCheck = bool (*)();

// Installs the process-wide check (nullptr: none, the default).
void SetInterruptCheck(InterruptCheck check) noexcept;

// Thrown by the waits below when the check fired. Deliberately not a
// std::exception: the re-tagging and logging blocks that catch those let it
// pass, up to the binding that turns it into the caller's own interrupt.
struct Interrupted {};

// Throws Interrupted when the installed check fires.
void ThrowIfInterrupted();

// Sleeps `seconds`, running the check at least every 20 ms.
void SleepInterruptible(double seconds);

// Sends the robot's fault-clearing request, then waits up to `timeout_sec`
// seconds (polled every second, interruptible) for the fault to go. The
// same outcome as korvel::zum::Robot::ClearFault.
bool ClearFaultInterruptible(korvel::zum::Robot& robot, unsigned timeout_sec);

// Runs `wait`; when it is interrupted, stops every robot in `robots` (so
// that none goes on moving; failures are logged, not thrown) and lets the
// interrupt go on.
template <class F>
void StopRobotsIfInterrupted(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                             F&& wait);

void StopRobotsQuietly(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots) noexcept;

template <class F>
void StopRobotsIfInterrupted(const std::vector<std::shared_ptr<korvel::zum::Robot>>& robots,
                             F&& wait) {
  try {
    wait();
  } catch (const Interrupted&) {
    StopRobotsQuietly(robots);
    throw;
  }
}

}  // namespace vyt_client
}  // namespace korvel
