// Internal seam of korvel::vyt::JointTeleopLAN for tests, benchmarks and the
// demo; not part of the public interface.
//
//   - Step(ctrl, idx): one control step of pair idx on the calling thread,
//     with the step's failure handling, without any scheduler;
//   - the long waits (fault clearing in Init, loop start) are shortened with
//     korvel::vyt::detail::FrameTiming() (vyt/detail/controller_frame.h):
//     fault_clear_timeout_sec, and plain_thread_loop = true runs the tasks on
//     plain threads that start at once instead of the real-time scheduler;
//   - TaskStats(ctrl): the scheduler's trigger-latency and run-time
//     statistics of every task of the controller, as each task last copied
//     them (every 100 cycles); safe from any thread while the loop runs:
//       std::vector<korvel::vyt::detail::TaskStatsSnapshot>
//       korvel::vyt::detail::JointTeleopLANAccess::TaskStats(
//           const korvel::vyt::JointTeleopLAN&);
//   - cycle recording and a per-cycle hook for the benchmark;
//   - SetStaleBoundNs: the stale-sample bound of every pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vyt/detail/controller_frame.h"
#include "vyt/joint_law.h"
#include "vyt/joint_teleop_lan.h"

namespace korvel {
namespace vyt {
namespace detail {

struct CycleSample {
  float latency_us = 0;       // scheduler trigger latency of the cycle
  float run_time_us = 0;      // the step itself: reads, law, both commands
  int64_t leader_stamp_ns = 0;  // server time of the first robot's sample the cycle used
  int64_t leader_arrival_ns = 0;  // when that sample reached this process (CLOCK_MONOTONIC)
  int64_t step_start_ns = 0;      // when the cycle's step began (CLOCK_MONOTONIC)
  bool commanded = false;     // both robots were commanded in this cycle
};

struct JointTeleopLANAccess {
  static void Step(JointTeleopLAN& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const JointTeleopLAN& ctrl);

  static bool initialized(const JointTeleopLAN& ctrl);
  static bool started(const JointTeleopLAN& ctrl);
  static bool activated(const JointTeleopLAN& ctrl, uint32_t idx);
  static bool synced(const JointTeleopLAN& ctrl, uint32_t idx);
  static uint64_t step_failures(const JointTeleopLAN& ctrl);
  // Copy of the pair's commands of its last cycle (targets persist).
  static joint_law::PairCommands Commands(const JointTeleopLAN& ctrl, uint32_t idx);
  static bool loop_running(const JointTeleopLAN& ctrl);

  // Before Start: keep the first `capacity` cycles of every pair.
  static void RecordCycles(JointTeleopLAN& ctrl, std::size_t capacity);
  // After Stop: the recorded cycles of pair idx.
  static std::vector<CycleSample> Cycles(const JointTeleopLAN& ctrl, uint32_t idx);
  // Called with true just before and false just after every scheduled step
  // (on the task thread); nullptr for none. Set before Start.
  static void SetCycleHook(JointTeleopLAN& ctrl, void (*hook)(bool begin));
  // How long a robot's samples may stop before its pair halts (default
  // korvel::vyt_client::kStaleSampleBoundNs); every pair, from its next step
  // on (the watches start afresh). Tests that are not about stale samples
  // raise it beyond what a busy host delays a sample.
  static void SetStaleBoundNs(JointTeleopLAN& ctrl, int64_t bound_ns);
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
