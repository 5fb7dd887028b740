// Private loop diagnostics for the examples and the demo. Their names begin
// with an underscore: they are not part of the module's stable interface and
// may change with the controllers' internals, which they read through the
// controllers' internal seams (vyt/detail/joint_lan_access.h,
// vyt/transparent_cartesian_teleop_access.h). Registered last, once every
// controller class exists; each name has one overload per controller class
// that keeps the figures:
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
#include "vyt/detail/joint_lan_access.h"
#include "vyt/transparent_cartesian_teleop_access.h"

namespace korvel {
namespace pyvyt {

namespace {

using korvel::vyt::JointTeleopLAN;
using JointAccess = korvel::vyt::detail::JointTeleopLANAccess;
using TransparentAccess = korvel::vyt::detail::TransparentCartesianTeleopAccess;

constexpr const char* kJointClass = "JointTeleopLAN";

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

template <class Samples>
py::list CycleList(const Samples& samples) {
  py::list out;
  for (const auto& s : samples) out.append(py::make_tuple(s.latency_us, s.run_time_us));
  return out;
}

// The class's own index check (DoF checks the pair index first), worded with
// this function's name: "[korvel::vyt::JointTeleopLAN::<op>] Input parameter
// [idx] is outside the valid range".
void CheckJointPairIndex(const JointTeleopLAN& c, uint32_t idx, const char* op) {
  try {
    (void)c.DoF(idx);
  } catch (const std::invalid_argument&) {
    // Throws, with the text of every index check of the controllers.
    vyt::detail::CheckIndex(vyt::detail::OpTag(kJointClass, op), idx, 0);
  }
}

void BindJointTeleopLANDiagnostics(py::module_& m) {
  m.def(
      "_loop_statistics", [](const JointTeleopLAN& c) { return StatsList(JointAccess::TaskStats(c)); },
      py::arg("controller"));
  // The record is a plain buffer that the running step writes into: it is
  // only (re)made while no loop runs.
  m.def(
      "_record_cycles",
      [](JointTeleopLAN& c, std::size_t capacity) {
        if (JointAccess::loop_running(c)) {
          throw std::logic_error(vyt::detail::OpTag(kJointClass, "_record_cycles") +
                                 " Teleoperation control loop is running; record cycles before Start");
        }
        JointAccess::RecordCycles(c, capacity);
      },
      py::arg("controller"), py::arg("capacity"));
  m.def(
      "_step_failures", [](const JointTeleopLAN& c) { return JointAccess::step_failures(c); },
      py::arg("controller"));
  m.def(
      "_recorded_cycles",
      [](const JointTeleopLAN& c, uint32_t idx) {
        CheckJointPairIndex(c, idx, "_recorded_cycles");
        return CycleList(JointAccess::Cycles(c, idx));
      },
      py::arg("controller"), py::arg("idx"));
}

// The transparent controllers' seam checks the index itself, with the
// class's own text ("[korvel::vyt::<class>] Input parameter [idx] is outside
// the valid range").
template <class Ctrl>
void BindTransparentDiagnostics(py::module_& m) {
  m.def(
      "_loop_statistics", [](const Ctrl& c) { return StatsList(TransparentAccess::TaskStats(c)); },
      py::arg("controller"));
  m.def(
      "_record_cycles",
      [](Ctrl& c, std::size_t capacity) { return TransparentAccess::RecordCycles(c, capacity); },
      py::arg("controller"), py::arg("capacity"));
  m.def(
      "_recorded_cycles",
      [](const Ctrl& c, uint32_t idx) { return CycleList(TransparentAccess::Cycles(c, idx)); },
      py::arg("controller"), py::arg("idx"));
}

}  // namespace

void BindDiagnostics(py::module_& m) {
  BindJointTeleopLANDiagnostics(m);
  BindTransparentDiagnostics<korvel::vyt::TransparentCartesianTeleopLAN>(m);
  BindTransparentDiagnostics<korvel::vyt::TransparentCartesianTeleopWAN>(m);
}

}  // namespace pyvyt
}  // namespace korvel
