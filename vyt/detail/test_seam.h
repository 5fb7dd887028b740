// The internal seam of the controllers for tests, benchmarks and the demo;
// not part of the public interface. One template, TestSeam<Controller>,
// specialised for every controller, with one naming scheme:
//
//   SetTiming(ctrl, timing)   how the controller's tasks run (real-time
//                             scheduler, plain threads that start at once, or
//                             manual steps) and its long waits (fault
//                             clearing, operator and machine polls); before
//                             Init. The transparent controllers start their
//                             loop while they are built: Make(timing, ...)
//                             builds one with the timing instead (every
//                             controller has Make);
//   Step(ctrl[, idx])         one task cycle on the calling thread, with the
//                             task's failure handling;
//   TaskStats(ctrl)           each task's trigger-latency and run-time
//                             statistics as the task last copied them (every
//                             100 cycles), from any thread;
//   LoopRunning, Initialized, Started, StepFailures, ...: the flags;
//   SetStaleBound(ctrl, ns)   how long a robot's samples may stop before the
//                             controller halts (default
//                             korvel::vyt_client::kStaleSampleBoundNs); tests
//                             not about that rule raise it beyond what a busy
//                             host delays a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vyt/cartesian_law.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/lan_loop.h"
#include "vyt/device_teleop_lan.h"
#include "vyt/joint_law.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt/joint_teleop_wan.h"
#include "vyt/joint_wan_link.h"
#include "vyt/transparent_cartesian_teleop_common.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_wan.h"

namespace korvel {
namespace vyt_client {
class TransparentLANClient;
class TransparentWANClient;
class DataStreamOverWAN;
}  // namespace vyt_client

namespace vyt {
namespace detail {

// Make(timing, args...) of the controllers that make their loop at Init or
// Start: built as by the public constructor, then given the timing.
template <class Controller>
struct MakeThenSetTiming {
  template <class... Args>
  static std::unique_ptr<Controller> Make(const FrameTiming& timing, Args&&... args) {
    auto ctrl = std::make_unique<Controller>(std::forward<Args>(args)...);
    TestSeam<Controller>::SetTiming(*ctrl, timing);
    return ctrl;
  }
};

struct CycleSample {
  float latency_us = 0;           // scheduler trigger latency of the cycle
  float run_time_us = 0;          // the step itself: reads, law, both commands
  int64_t leader_stamp_ns = 0;    // server time of the first robot's sample the cycle used
  int64_t leader_arrival_ns = 0;  // when that sample reached this process (CLOCK_MONOTONIC)
  int64_t step_start_ns = 0;      // when the cycle's step began (CLOCK_MONOTONIC)
  bool commanded = false;         // both robots were commanded in this cycle
};

template <>
struct TestSeam<JointTeleopLAN> : MakeThenSetTiming<JointTeleopLAN>, LanSeam<JointTeleopLAN> {
  static LanLoop& Loop(const JointTeleopLAN& ctrl);
  static void Step(JointTeleopLAN& ctrl, uint32_t idx);
  static bool Activated(const JointTeleopLAN& ctrl, uint32_t idx);
  static bool Synced(const JointTeleopLAN& ctrl, uint32_t idx);
  // Copy of the pair's commands of its last cycle (targets persist).
  static joint_law::PairCommands Commands(const JointTeleopLAN& ctrl, uint32_t idx);
  // Before Start: keep the first `capacity` cycles of every pair.
  static void RecordCycles(JointTeleopLAN& ctrl, std::size_t capacity);
  // After Stop: the recorded cycles of pair idx.
  static std::vector<CycleSample> Cycles(const JointTeleopLAN& ctrl, uint32_t idx);
  // Every pair, from its next step on (the watches start afresh).
  static void SetStaleBound(JointTeleopLAN& ctrl, int64_t bound_ns);
};

template <>
struct TestSeam<CartesianTeleopLAN> : MakeThenSetTiming<CartesianTeleopLAN>, LanSeam<CartesianTeleopLAN> {
  static LanLoop& Loop(const CartesianTeleopLAN& ctrl);
  static void Step(CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool Activated(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool Synced(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static CartesianPairTargets Targets(const CartesianTeleopLAN& ctrl, uint32_t idx);
  // Takes effect at the next Init or Start.
  static void SetStaleBound(CartesianTeleopLAN& ctrl, int64_t bound_ns);
};

template <>
struct TestSeam<DeviceTeleopLan> : MakeThenSetTiming<DeviceTeleopLan>, LanSeam<DeviceTeleopLan> {
  static LanLoop& Loop(const DeviceTeleopLan& ctrl);
  static void Step(DeviceTeleopLan& ctrl, uint32_t idx);
  // Number of records the controller holds (its copy of Start's list).
  static std::size_t Records(const DeviceTeleopLan& ctrl);
  // Called on robot i's task thread just before (`streamed` false) and just
  // after (true) its command is streamed, with that command; nullptr for
  // none. Set before Start.
  static void SetStreamProbe(DeviceTeleopLan& ctrl,
                             void (*probe)(std::size_t robot, const CartesianCommand& cmd, bool streamed));
  // Takes effect at the next Init or Start.
  static void SetStaleBound(DeviceTeleopLan& ctrl, int64_t bound_ns);
  // Whether robot `idx` is held because its record is a jump from its TCP.
  static bool Holding(const DeviceTeleopLan& ctrl, uint32_t idx);
};

template <>
struct TestSeam<JointTeleopWAN> : MakeThenSetTiming<JointTeleopWAN> {
  static void SetTiming(JointTeleopWAN& ctrl, const FrameTiming& timing);
  static void Step(JointTeleopWAN& ctrl);
  static uint64_t StepFailures(const JointTeleopWAN& ctrl);
  static bool LoopRunning(const JointTeleopWAN& ctrl);
  static bool Initialized(const JointTeleopWAN& ctrl);
  static JointWanLink& Link(JointTeleopWAN& ctrl);
  static void SetStaleBound(JointTeleopWAN& ctrl, int64_t bound_ns);
  // How long the peer's messages may stop before the robot holds and the
  // coupling is switched off (default kWanPeerStallBoundNs): tests not about
  // that rule raise it, so that a busy host's pauses do not uncouple them.
  static void SetPeerStallBound(JointTeleopWAN& ctrl, int64_t bound_ns);
  // Age of the robot's newest sample as the step last saw it (ns): after a
  // halt for stale samples, the time from the last sample to the halt.
  static int64_t RobotSampleAge(const JointTeleopWAN& ctrl);
  // The joint positions and velocities of the last command the step
  // streamed (read between manual steps only).
  static void LastCommand(const JointTeleopWAN& ctrl, std::vector<double>& q, std::vector<double>& v);
};

template <>
struct TestSeam<TransparentCartesianTeleopLAN> {
  static std::unique_ptr<TransparentCartesianTeleopLAN> Make(
      const FrameTiming& timing, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
      const std::vector<std::string>& network_interface_whitelist = {});
  static void Step(TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const TransparentCartesianTeleopLAN& ctrl);
  static bool LoopRunning(const TransparentCartesianTeleopLAN& ctrl);
  static std::shared_ptr<korvel::vyt_client::TransparentLANClient> Client(
      const TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
};

template <>
struct TestSeam<TransparentCartesianTeleopWAN> {
  static std::unique_ptr<TransparentCartesianTeleopWAN> Make(
      const FrameTiming& timing, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
      Role role, const NetworkCfg& cfg = NetworkCfg());
  static void Step(TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const TransparentCartesianTeleopWAN& ctrl);
  static bool LoopRunning(const TransparentCartesianTeleopWAN& ctrl);
  static std::shared_ptr<korvel::vyt_client::TransparentWANClient> Client(
      const TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
  static std::shared_ptr<korvel::vyt_client::DataStreamOverWAN> Link(const TransparentCartesianTeleopWAN& ctrl,
                                                                     uint32_t idx);
};

// The product's waits, the tasks on `loop`.
inline FrameTiming TimingWith(LoopTiming loop) {
  FrameTiming t;
  t.loop = loop;
  return t;
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
