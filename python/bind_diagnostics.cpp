// Private loop diagnostics for the examples and the demo. Their names begin
// with an underscore: they are not part of the module's stable interface and
// may change with the controllers' internals, which they read through the
// controllers' diagnostics interface (vyt/diagnostics.h). Registered last,
// once every controller class exists; each name has one overload per
// controller class that keeps the figures:
//
//   _loop_statistics(controller) -> list of dict
//       JointTeleopLAN, TransparentCartesianTeleopLAN/WAN: one dict per 1 ms
//       task, as the task last copied its figures (every 100 cycles):
//       "task_name", "count" (cycles), "latency" and "run_time", each a tuple
//       (cur, min, max, avg) in seconds.
//   _record_cycles(controller, capacity)
//       JointTeleopLAN: before Start, keep the first `capacity` cycles of
//       every pair (None; refused with RuntimeError while the loop runs).
//       Transparent classes: from now on keep the next `capacity` cycles of
//       every pair, once; False when a pair was already recording.
//   _recorded_cycles(controller, idx) -> list of (latency_us, run_time_us)
//       The cycles of pair `idx` recorded so far: the scheduler's trigger
//       latency and the step's run time, in microseconds. An `idx` beyond the
//       pairs is ValueError with the class's own index text.
//   _step_failures(controller) -> int
//       JointTeleopLAN: how often a failing step halted the loop (the cause
//       is in the log).
#include "python/conversions.h"

#include <stdexcept>
#include <string>

#include "python/bindings.h"
#include "vyt/diagnostics.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_wan.h"

namespace korvel {
namespace pyvyt {

namespace {

using korvel::vyt::Diagnostics;
using korvel::vyt::JointTeleopLAN;

py::list StatsList(const std::vector<korvel::vyt::detail::TaskStatsSnapshot>& stats) {
  py::list out;
  for (const auto& s : stats) {
    py::dict d;
    d["task_name"] = s.task_name;
    d["count"] = s.count;
    d["latency"] = py::make_tuple(s.latency_cur, s.latency_min, s.latency_max, s.latency_avg);
    d["run_time"] = py::make_tuple(s.run_time_cur, s.run_time_min, s.run_time_max, s.run_time_avg);
    out.append(d);
  }
  return out;
}

py::list CycleList(const std::vector<korvel::vyt::CycleFigures>& cycles) {
  py::list out;
  for (const auto& c : cycles) out.append(py::make_tuple(c.latency_us, c.run_time_us));
  return out;
}

// The figures every recording controller keeps; the index checks and the
// refusals are the controllers' own, with their texts.
template <class Ctrl>
void BindLoopFigures(py::module_& m) {
  m.def(
      "_loop_statistics", [](const Ctrl& c) { return StatsList(Diagnostics<Ctrl>::LoopStatistics(c)); },
      py::arg("controller"));
  m.def(
      "_record_cycles",
      [](Ctrl& c, std::size_t capacity) { return Diagnostics<Ctrl>::RecordCycles(c, capacity); },
      py::arg("controller"), py::arg("capacity"));
  m.def(
      "_recorded_cycles",
      [](const Ctrl& c, uint32_t idx) { return CycleList(Diagnostics<Ctrl>::RecordedCycles(c, idx)); },
      py::arg("controller"), py::arg("idx"));
}

}  // namespace

void BindDiagnostics(py::module_& m) {
  BindLoopFigures<JointTeleopLAN>(m);
  m.def(
      "_step_failures", [](const JointTeleopLAN& c) { return Diagnostics<JointTeleopLAN>::StepFailures(c); },
      py::arg("controller"));
  BindLoopFigures<korvel::vyt::TransparentCartesianTeleopLAN>(m);
  BindLoopFigures<korvel::vyt::TransparentCartesianTeleopWAN>(m);
}

}  // namespace pyvyt
}  // namespace korvel
