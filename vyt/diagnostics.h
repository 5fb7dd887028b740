// Loop diagnostics of the controllers that keep figures of their 1 ms
// cycles (JointTeleopLAN and the two transparent controllers), for the
// examples, the demo and the Python module's private diagnostics. Not part
// of the stable interface: the figures follow the controllers' internals.
//
//   LoopStatistics(ctrl)      each 1 ms task's trigger-latency and run-time
//                             statistics as the task last copied them (every
//                             100 cycles), from any thread;
//   RecordCycles(ctrl, n)     JointTeleopLAN: before Start, keep the first n
//                             cycles of every pair (std::logic_error while the
//                             loop runs). Transparent controllers: from now on
//                             keep the next n cycles of every pair, once;
//                             false when a pair was already recording;
//   RecordedCycles(ctrl, idx) the cycles of pair idx recorded so far; an idx
//                             beyond the pairs is std::invalid_argument with
//                             the class's own index text;
//   StepFailures(ctrl)        JointTeleopLAN: how often a failing step halted
//                             the loop (the cause is in the log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vyt/detail/controller_frame.h"

namespace korvel {
namespace vyt {

class JointTeleopLAN;
class TransparentCartesianTeleopLAN;
class TransparentCartesianTeleopWAN;

// One recorded cycle: the scheduler's trigger latency and the step's run
// time, in microseconds.
struct CycleFigures {
  float latency_us = 0;
  float run_time_us = 0;
};

template <class Controller>
struct Diagnostics;

template <>
struct Diagnostics<JointTeleopLAN> {
  static std::vector<detail::TaskStatsSnapshot> LoopStatistics(const JointTeleopLAN& ctrl);
  static void RecordCycles(JointTeleopLAN& ctrl, std::size_t capacity);
  static std::vector<CycleFigures> RecordedCycles(const JointTeleopLAN& ctrl, uint32_t idx);
  static uint64_t StepFailures(const JointTeleopLAN& ctrl);
};

template <>
struct Diagnostics<TransparentCartesianTeleopLAN> {
  static std::vector<detail::TaskStatsSnapshot> LoopStatistics(const TransparentCartesianTeleopLAN& ctrl);
  static bool RecordCycles(TransparentCartesianTeleopLAN& ctrl, std::size_t capacity);
  static std::vector<CycleFigures> RecordedCycles(const TransparentCartesianTeleopLAN& ctrl, uint32_t idx);
};

template <>
struct Diagnostics<TransparentCartesianTeleopWAN> {
  static std::vector<detail::TaskStatsSnapshot> LoopStatistics(const TransparentCartesianTeleopWAN& ctrl);
  static bool RecordCycles(TransparentCartesianTeleopWAN& ctrl, std::size_t capacity);
  static std::vector<CycleFigures> RecordedCycles(const TransparentCartesianTeleopWAN& ctrl, uint32_t idx);
};

}  // namespace vyt
}  // namespace korvel
