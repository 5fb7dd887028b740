// Internal seam of the Cartesian and device controllers for tests and
// benchmarks: one step run on the caller's thread, the flags, the loop's
// statistics and a hook around every scheduled step. Not part of the
// library's interface.
#pragma once

#include <cstdint>
#include <vector>

#include "vyt/cartesian_law.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/device_teleop_lan.h"

namespace korvel {
namespace vyt {
namespace detail {

struct CartesianTeleopLANAccess {
  // One cycle of pair `idx` under the step guard, on the calling thread.
  static void Step(CartesianTeleopLAN& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const CartesianTeleopLAN& ctrl);
  static bool initialized(const CartesianTeleopLAN& ctrl);
  static bool started(const CartesianTeleopLAN& ctrl);
  static bool activated(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool synced(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static uint64_t step_failures(const CartesianTeleopLAN& ctrl);
  static CartesianPairTargets Targets(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool loop_running(const CartesianTeleopLAN& ctrl);
  // Called with true just before and false just after every scheduled step
  // (on the task thread); nullptr for none. Set before Start.
  static void SetCycleHook(CartesianTeleopLAN& ctrl, void (*hook)(bool begin));
  // How long a robot's samples may stop before its pair halts (ns; default
  // vyt_client::kStaleSampleBoundNs). Takes effect at the next Init or Start.
  static void SetStaleSampleBound(CartesianTeleopLAN& ctrl, int64_t bound_ns);
};

struct DeviceTeleopLanAccess {
  static void Step(DeviceTeleopLan& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const DeviceTeleopLan& ctrl);
  static bool initialized(const DeviceTeleopLan& ctrl);
  static bool started(const DeviceTeleopLan& ctrl);
  static uint64_t step_failures(const DeviceTeleopLan& ctrl);
  static bool loop_running(const DeviceTeleopLan& ctrl);
  // Number of records the controller holds (its copy of Start's list).
  static std::size_t records(const DeviceTeleopLan& ctrl);
  static void SetCycleHook(DeviceTeleopLan& ctrl, void (*hook)(bool begin));
  // Called on robot i's task thread just before (`streamed` false) and just
  // after (true) its command is streamed, with that command; nullptr for
  // none. Set before Start.
  static void SetStreamProbe(DeviceTeleopLan& ctrl,
                             void (*probe)(std::size_t robot, const CartesianCommand& cmd,
                                           bool streamed));
  // As CartesianTeleopLANAccess::SetStaleSampleBound.
  static void SetStaleSampleBound(DeviceTeleopLan& ctrl, int64_t bound_ns);
  // Whether robot `idx` is held because its record is a jump from its TCP.
  static bool holding(const DeviceTeleopLan& ctrl, uint32_t idx);
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
