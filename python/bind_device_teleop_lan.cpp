// DeviceTeleopLAN (korvel::vyt::DeviceTeleopLan): robots on one LAN, each
// driven at 1 ms from a MotionControlCmds record that Python keeps writing.
// Start hands the controller the very records that the Python objects hold
// (shared, never copied), so a write() after Start reaches the loop. Every
// method forwards to exactly one operation of the controller on the
// caller's thread, with the interpreter lock held.
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/device_teleop_lan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::DeviceTeleopLan;
using korvel::vyt::MotionControlCmds;

namespace {

constexpr const char* kNotARecord = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: ";

// The records of `cmds` in iteration order, each the object's own shared
// record. Anything other than a MotionControlCmds (None included) is
// ValueError; an error raised by the iteration itself propagates unchanged.
std::vector<std::shared_ptr<MotionControlCmds>> SharedRecords(const py::iterable& cmds) {
  std::vector<std::shared_ptr<MotionControlCmds>> out;
  std::size_t i = 0;
  for (py::handle item : cmds) {
    if (item.is_none()) {
      throw py::value_error(std::string(kNotARecord) + "element [" + std::to_string(i) +
                            "] is None");
    }
    try {
      out.push_back(item.cast<std::shared_ptr<MotionControlCmds>>());
    } catch (const py::cast_error& e) {
      throw py::value_error(std::string(kNotARecord) + e.what());
    }
    if (!out.back()) {
      throw py::value_error(std::string(kNotARecord) + "element [" + std::to_string(i) +
                            "] holds no record");
    }
    ++i;
  }
  return out;
}

}  // namespace

void BindDeviceTeleopLAN(py::module_& m) {
  // Defaults are built once, here.
  const std::vector<std::string> no_whitelist;

  py::class_<DeviceTeleopLan> cls(m, "DeviceTeleopLAN");
  RobotQueries<DeviceTeleopLan, true>(cls)
      .def(py::init<const std::vector<std::string>&, const std::vector<std::string>&>(),
           py::arg("robot_sn_vec"), py::arg("network_interface_whitelist") = no_whitelist)
      .def("Init", &DeviceTeleopLan::Init)
      .def(
          "Start", [](DeviceTeleopLan& c, const py::iterable& cmds) { c.Start(SharedRecords(cmds)); },
          py::arg("cmds"))
      .def("Stop", &DeviceTeleopLan::Stop)
      .def(
          "SetRobotMaxContactWrench",
          [](DeviceTeleopLan& c, uint32_t idx, const std::vector<double>& max_wrench) {
            // NaN and infinities: the controller's ValueError.
            c.SetRobotMaxContactWrench(idx, CheckSize<vyt::kCartDoF>(max_wrench, "max_wrench", "kCartDoF"));
          },
          py::arg("idx"), py::arg("max_wrench"))
      .def("SetNullSpacePostures", &DeviceTeleopLan::SetNullSpacePostures, py::arg("idx"),
           py::arg("ref_positions"))
      .robot_states()
      .fault()
      .any_fault()
      .stopped()
      .clear_fault()
      .digital_inputs()
      .instance()
      .repr("DeviceTeleopLAN");
}

}  // namespace pyvyt
}  // namespace korvel
