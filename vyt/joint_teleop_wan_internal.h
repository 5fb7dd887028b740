// Internal access to a JointTeleopWAN for tests and benchmarks: its link and
// one control step run on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vyt/joint_teleop_wan.h"
#include "vyt/joint_wan_link.h"

namespace korvel {
namespace vyt {
namespace detail {

struct JointTeleopWANAccess {
  static JointWanLink& Link(JointTeleopWAN& wan);
  // One control step, as the 1 ms task runs it.
  static void Step(JointTeleopWAN& wan);
  static uint64_t StepFailures(const JointTeleopWAN& wan);
  static bool LoopRunning(const JointTeleopWAN& wan);
  static bool Initialized(const JointTeleopWAN& wan);
  // How long the robot's samples may stop before the step halts (default
  // vyt_client::kStaleSampleBoundNs): tests not about that rule raise it, so
  // that a simulated robot starved by a busy host does not halt them.
  static void SetRobotStaleBound(JointTeleopWAN& wan, int64_t bound_ns);
  // How long the peer's messages may stop before the robot holds and the
  // coupling is switched off (default kWanPeerStallBoundNs): tests not about
  // that rule raise it, so that a busy host's pauses do not uncouple them.
  static void SetPeerStallBound(JointTeleopWAN& wan, int64_t bound_ns);
  // The joint positions and velocities of the last command the step
  // streamed (read between manual steps only).
  static void LastCommand(const JointTeleopWAN& wan, std::vector<double>& q, std::vector<double>& v);
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
