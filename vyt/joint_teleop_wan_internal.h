// Internal access to a JointTeleopWAN for tests and benchmarks: its link and
// one control step run on the caller's thread.
#pragma once

#include <cstdint>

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
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
