// The internal seam of the controllers for tests, benchmarks and the demo;
// not part of the public interface. One template, TestSeam<Controller>,
// specialised for every controller, with one naming scheme:
//
//   Configure(ctrl, settings) the one settings record (LoopSettings,
//                             vyt_client/control_loop.h): how the
//                             controller's tasks run (real-time scheduler,
//                             plain threads that start at once, or manual
//                             steps), its long waits (fault clearing,
//                             operator and machine polls) and its bounds
//                             (how long a robot's samples, and on WAN the
//                             peer's messages, may stop before the
//                             controller halts or holds; default
//                             korvel::vyt_client::kStaleSampleBoundNs and the
//                             controller's own peer bound); before Init (the
//                             timing) and Start (the bounds). Tests not about
//                             those rules raise the bounds beyond what a busy
//                             host delays a sample. Make(settings, ...)
//                             builds a controller with the record instead
//                             (every controller has Make; the transparent
//                             controllers start their loop while they are
//                             built, so their timing comes only there); a
//                             timing alone is a record with the product's
//                             bounds;
//   Step(ctrl[, idx])         one task cycle on the calling thread, with the
//                             task's failure handling;
//   TaskStats(ctrl)           each task's trigger-latency and run-time
//                             statistics as the task last copied them (every
//                             100 cycles), from any thread;
//   LoopRunning, Initialized, Started, StepFailures, ...: the flags.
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

// Make(settings, args...) of the controllers that make their loop at Init
// or Start: built as by the public constructor, then configured.
template <class Controller>
struct MakeThenConfigure {
  template <class... Args>
  static std::unique_ptr<Controller> Make(const LoopSettings& settings, Args&&... args) {
    auto ctrl = std::make_unique<Controller>(std::forward<Args>(args)...);
    TestSeam<Controller>::Configure(*ctrl, settings);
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
struct TestSeam<JointTeleopLAN> : MakeThenConfigure<JointTeleopLAN>, LoopSeam<JointTeleopLAN> {
  static ControlLoop& Loop(const JointTeleopLAN& ctrl);
  static void Step(JointTeleopLAN& ctrl, uint32_t idx);
  static bool Activated(const JointTeleopLAN& ctrl, uint32_t idx);
  static bool Synced(const JointTeleopLAN& ctrl, uint32_t idx);
  // Copy of the pair's commands of its last cycle (targets persist).
  static joint_law::PairCommands Commands(const JointTeleopLAN& ctrl, uint32_t idx);
  // Before Start: keep the first `capacity` cycles of every pair (as
  // Diagnostics<JointTeleopLAN>::RecordCycles).
  static void RecordCycles(JointTeleopLAN& ctrl, std::size_t capacity);
  // After Stop: the recorded cycles of pair idx.
  static std::vector<CycleSample> Cycles(const JointTeleopLAN& ctrl, uint32_t idx);
};

template <>
struct TestSeam<CartesianTeleopLAN> : MakeThenConfigure<CartesianTeleopLAN>, LoopSeam<CartesianTeleopLAN> {
  static ControlLoop& Loop(const CartesianTeleopLAN& ctrl);
  static void Step(CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool Activated(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static bool Synced(const CartesianTeleopLAN& ctrl, uint32_t idx);
  static CartesianPairTargets Targets(const CartesianTeleopLAN& ctrl, uint32_t idx);
};

template <>
struct TestSeam<DeviceTeleopLan> : MakeThenConfigure<DeviceTeleopLan>, LoopSeam<DeviceTeleopLan> {
  static ControlLoop& Loop(const DeviceTeleopLan& ctrl);
  static void Step(DeviceTeleopLan& ctrl, uint32_t idx);
  // Number of records the controller holds (its copy of Start's list).
  static std::size_t Records(const DeviceTeleopLan& ctrl);
  // Called on robot i's task thread just before (`streamed` false) and just
  // after (true) its command is streamed, with that command; nullptr for
  // none. Set before Start.
  static void SetStreamProbe(DeviceTeleopLan& ctrl,
                             void (*probe)(std::size_t robot, const CartesianCommand& cmd, bool streamed));
  // Whether robot `idx` is held because its record is a jump from its TCP.
  static bool Holding(const DeviceTeleopLan& ctrl, uint32_t idx);
};

template <>
struct TestSeam<JointTeleopWAN> : MakeThenConfigure<JointTeleopWAN>, LoopSeam<JointTeleopWAN> {
  static ControlLoop& Loop(const JointTeleopWAN& ctrl);
  // The record's peer bound (0: kWanPeerStallBoundNs) is also the silence
  // after which the link follows another participant.
  static void Configure(JointTeleopWAN& ctrl, const LoopSettings& settings);
  static void Step(JointTeleopWAN& ctrl);
  static JointWanLink& Link(JointTeleopWAN& ctrl);
  // Age of the robot's newest sample as the step last saw it (ns): after a
  // halt for stale samples, the time from the last sample to the halt.
  static int64_t RobotSampleAge(const JointTeleopWAN& ctrl);
  // The joint positions and velocities of the last command the step
  // streamed (read between manual steps only).
  static void LastCommand(const JointTeleopWAN& ctrl, std::vector<double>& q, std::vector<double>& v);
  // ... and its accelerations (the inertia shaping's feed-forward).
  static void LastCommand(const JointTeleopWAN& ctrl, std::vector<double>& q, std::vector<double>& v,
                          std::vector<double>& acc);
};

template <>
struct TestSeam<TransparentCartesianTeleopLAN> : LoopSeam<TransparentCartesianTeleopLAN> {
  static ControlLoop& Loop(const TransparentCartesianTeleopLAN& ctrl);
  // The record, handed to every pair's client too (taken by their next
  // cycle, running or not).
  static void Configure(TransparentCartesianTeleopLAN& ctrl, const LoopSettings& settings);
  static std::unique_ptr<TransparentCartesianTeleopLAN> Make(
      const LoopSettings& settings, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
      const std::vector<std::string>& network_interface_whitelist = {});
  static void Step(TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
  static std::shared_ptr<korvel::vyt_client::TransparentLANClient> Client(
      const TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
};

template <>
struct TestSeam<TransparentCartesianTeleopWAN> : LoopSeam<TransparentCartesianTeleopWAN> {
  static ControlLoop& Loop(const TransparentCartesianTeleopWAN& ctrl);
  // The record, handed to every pair's client too (taken by their next
  // cycle, running or not).
  static void Configure(TransparentCartesianTeleopWAN& ctrl, const LoopSettings& settings);
  static std::unique_ptr<TransparentCartesianTeleopWAN> Make(
      const LoopSettings& settings, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
      Role role, const NetworkCfg& cfg = NetworkCfg());
  static void Step(TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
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
