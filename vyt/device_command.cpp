/*
 * Builds the command one robot is streamed in a cycle, in two stages that work on the same `cmd`.
 * PrepareDeviceCommand checks the robot's sample, copies the caller's record and throws on bad
 * values; HoldIfTargetJumps then compares that copy with the TCP pose and overwrites it while the
 * robot must hold. What the second stage remembers between cycles lives in the caller's
 * DeviceHold.
 */
#include "vyt/device_command.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vyt_client/fault_guards.h"
#include "vyt_client/sample_check.h"

namespace korvel {
namespace vyt {

void CopyMotionControlCmds(MotionControlCmds& record, CartesianCommand& cmd) {
  {
    std::lock_guard<std::mutex> lock(record.mtx);
    cmd.pose = record.pose;
    cmd.velocity = record.velocity;
    cmd.acceleration = record.acceleration;
  }
  // Reset on every copy, so a wrench left in a reused `cmd` is not streamed.
  cmd.wrench.fill(0.0);
}

DeviceCommandFault CheckDeviceCommand(const CartesianCommand& cmd) {
  return CheckMotionValues(cmd.pose, cmd.velocity, cmd.acceleration).fault;
}

void PrepareDeviceCommand(const CartesianRobotInput& robot, std::size_t dof, MotionControlCmds& record,
                          std::size_t index, const std::string& sn, CartesianCommand& cmd) {
  if (const vyt_client::SampleFault f = vyt_client::CheckRobotSample(ViewOf(robot), CartesianSampleNeeds(dof))) {
    throw std::runtime_error(
        vyt_client::SampleHaltText("[korvel::vyt::DeviceTeleopLan]", vyt_client::kStepHaltTexts, f, sn));
  }
  CopyMotionControlCmds(record, cmd);
  // Judges the copy, not the record: a write after the lock is released cannot change what was
  // checked.
  switch (CheckDeviceCommand(cmd)) {
    case DeviceCommandFault::kNone:
      return;
    case DeviceCommandFault::kNonFinite:
      throw std::runtime_error("[korvel::vyt::DeviceTeleopLan] MotionControlCmds [" +
                               std::to_string(index) +
                               "] holds a non-finite value, please reinitialize and start again.");
    case DeviceCommandFault::kQuaternionNorm:
      throw std::runtime_error(
          "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [" + std::to_string(index) +
          "] holds an orientation that is not a unit quaternion, please reinitialize and start "
          "again.");
  }
}

DeviceHoldChange HoldIfTargetJumps(const std::array<double, kPoseSize>& tcp, DeviceHold& hold,
                                   CartesianCommand& cmd, DeviceRecordGap* gap) {
  for (double v : tcp) {
    if (!std::isfinite(v)) {
      throw std::runtime_error(
          "[korvel::vyt::DeviceTeleopLan] Robot states hold a non-finite value, please "
          "reinitialize and start again.");
    }
  }
  DeviceRecordGap g;
  const bool jump = vyt_client::CartesianTargetJump(cmd.pose, tcp, &g.distance_m, &g.angle_rad);
  const bool too_fast = vyt_client::CartesianSpeedTooHigh(cmd.velocity, &g.speed_mps, &g.speed_rads);
  if (gap) *gap = g;
  DeviceHoldChange change = DeviceHoldChange::kNone;
  if (!jump && !too_fast) {
    if (hold.holding) change = DeviceHoldChange::kEnded;
    hold.holding = false;
    return change;
  }
  // The pose is latched, not refreshed each cycle: pushed 30 mm away, the arm is still commanded
  // to the old pose; at 50 mm, past the 45 mm limit, the present TCP replaces it.
  if (!hold.holding) {
    hold.holding = true;
    // A pose jump takes precedence when both apply. The value outlives the hold, so the caller can
    // still tell the reason on kEnded.
    hold.too_fast = !jump;
    hold.pose = tcp;
    change = DeviceHoldChange::kStarted;
  } else if (vyt_client::CartesianTargetJump(hold.pose, tcp)) {
    hold.pose = tcp;  // pushed away from the held pose: hold where it is now
  }
  cmd.pose = hold.pose;
  cmd.velocity.fill(0.0);
  cmd.acceleration.fill(0.0);
  return change;
}

}  // namespace vyt
}  // namespace korvel
