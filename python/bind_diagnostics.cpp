// Private loop diagnostics for the examples and the demo (names begin with
// an underscore; not part of the module's interface): the trigger latency
// and step run time of a JointTeleopLAN controller's 1 ms tasks, read
// through the controller's internal seam.
#include "python/conversions.h"

#include "python/bindings.h"
#include "vyt/detail/joint_lan_access.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::JointTeleopLAN;
using Access = korvel::vyt::detail::JointTeleopLANAccess;

void BindDiagnostics(py::module_& m) {
  // Per task, as the task last copied them: name, cycle count, and the
  // latency and run-time statistics in seconds (cur, min, max, avg).
  m.def(
      "_loop_statistics",
      [](const JointTeleopLAN& c) {
        py::list out;
        for (const auto& s : Access::TaskStats(c)) {
          py::dict d;
          d["task_name"] = s.task_name;
          d["count"] = s.count;
          d["latency"] = py::make_tuple(s.latency_cur, s.latency_min, s.latency_max, s.latency_avg);
          d["run_time"] =
              py::make_tuple(s.run_time_cur, s.run_time_min, s.run_time_max, s.run_time_avg);
          out.append(d);
        }
        return out;
      },
      py::arg("controller"));
  // Before Start: keep the first `capacity` cycles of every pair.
  m.def(
      "_record_cycles",
      [](JointTeleopLAN& c, std::size_t capacity) { Access::RecordCycles(c, capacity); },
      py::arg("controller"), py::arg("capacity"));
  // How often a failing step halted the loop (the cause is in the log).
  m.def(
      "_step_failures", [](const JointTeleopLAN& c) { return Access::step_failures(c); },
      py::arg("controller"));
  // After Stop: (trigger latency us, step run time us) of each recorded cycle.
  m.def(
      "_recorded_cycles",
      [](const JointTeleopLAN& c, uint32_t idx) {
        py::list out;
        for (const auto& s : Access::Cycles(c, idx)) {
          out.append(py::make_tuple(s.latency_us, s.run_time_us));
        }
        return out;
      },
      py::arg("controller"), py::arg("idx"));
}

}  // namespace pyvyt
}  // namespace korvel
