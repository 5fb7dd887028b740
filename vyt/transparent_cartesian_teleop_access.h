// Internal seam of the transparent controllers for tests, benchmarks and the
// examples; not part of the public interface.
//
//   - Step(ctrl, idx): one task cycle of pair idx on the calling thread (the
//     client's Step with the task's failure handling and statistics). With
//     korvel::vyt::detail::FrameTiming().manual_steps = true set before
//     construction, the controller starts no task thread and only these
//     calls step it; plain_thread_loop = true runs the tasks on plain
//     threads that start at once instead of the real-time scheduler (>= 4 s);
//   - TaskStats(ctrl): each task's trigger-latency and run-time statistics
//     as the task last copied them (every 100 cycles), from any thread;
//   - RecordCycles(ctrl, n) / Cycles(ctrl, idx): keep the first n cycles
//     (trigger latency, step run time) of every pair from the call on;
//   - the pair's client and, over WAN, its link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vyt/detail/controller_frame.h"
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

struct TransparentCartesianTeleopAccess {
  static void Step(TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
  static void Step(TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
  static std::vector<TaskStatsSnapshot> TaskStats(const TransparentCartesianTeleopLAN& ctrl);
  static std::vector<TaskStatsSnapshot> TaskStats(const TransparentCartesianTeleopWAN& ctrl);
  static std::shared_ptr<korvel::vyt_client::TransparentLANClient> Client(const TransparentCartesianTeleopLAN& ctrl,
                                                                          uint32_t idx);
  static std::shared_ptr<korvel::vyt_client::TransparentWANClient> Client(const TransparentCartesianTeleopWAN& ctrl,
                                                                          uint32_t idx);
  static std::shared_ptr<korvel::vyt_client::DataStreamOverWAN> Link(const TransparentCartesianTeleopWAN& ctrl,
                                                                     uint32_t idx);
  // False when a pair was already recording.
  static bool RecordCycles(TransparentCartesianTeleopLAN& ctrl, std::size_t capacity);
  static bool RecordCycles(TransparentCartesianTeleopWAN& ctrl, std::size_t capacity);
  static std::vector<TransparentCycleSample> Cycles(const TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
  static std::vector<TransparentCycleSample> Cycles(const TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
  static bool loop_running(const TransparentCartesianTeleopLAN& ctrl);
  static bool loop_running(const TransparentCartesianTeleopWAN& ctrl);
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
