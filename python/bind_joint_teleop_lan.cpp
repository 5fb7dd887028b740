// JointTeleopLAN: joint-space teleoperation of robot pairs on one LAN. Every
// method forwards to exactly one operation of korvel::vyt::JointTeleopLAN on
// the caller's thread, with the interpreter lock held; lengths and values of
// the vectors are the controller's to check. Flags refuse None.
#include "python/conversions.h"

#include "python/bindings.h"
#include "vyt/joint_teleop_lan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::JointTeleopLAN;

void BindJointTeleopLAN(py::module_& m) {
  // Defaults are built once, here.
  const std::vector<std::string> no_whitelist;
  const std::vector<double> no_positions;
  const std::vector<double> default_damping(7, 0.7);

  py::class_<JointTeleopLAN>(m, "JointTeleopLAN")
      .def(py::init<const std::vector<std::pair<std::string, std::string>>&,
                    const std::vector<std::string>&>(),
           py::arg("robot_pairs_sn"), py::arg("network_interface_whitelist") = no_whitelist)
      .def("Init", &JointTeleopLAN::Init)
      .def("SyncPose", &JointTeleopLAN::SyncPose, py::arg("idx"),
           py::arg("sync_positions") = no_positions)
      .def("Start", &JointTeleopLAN::Start)
      .def("Stop", &JointTeleopLAN::Stop)
      .def("Activate", &JointTeleopLAN::Activate, py::arg("idx"), FlagArg("activated"))
      .def("SetSoftLimit", &JointTeleopLAN::SetSoftLimit, py::arg("idx"), py::arg("zone_degrees"))
      .def("SetJointImpedance", &JointTeleopLAN::SetJointImpedance, py::arg("idx"),
           py::arg("K_q_ratio"), py::arg("Z_q") = default_damping)
      .def(
          "SetInertiaShaping",
          [](JointTeleopLAN& c, uint32_t idx, const std::vector<std::pair<Flag, double>>& shaping) {
            c.SetInertiaShaping(idx, ToNative(shaping));
          },
          py::arg("idx"), py::arg("shaped_joint_inertia"))
      .def(
          "robot_states",
          [](const JointTeleopLAN& c, uint32_t idx) {
            return RobotStatesPairOf([&] { return c.robot_states(idx); });
          },
          py::arg("idx"))
      .def("DoF", &JointTeleopLAN::DoF, py::arg("idx"))
      .def(
          "fault",
          [](const JointTeleopLAN& c, uint32_t idx) {
            const auto f = c.fault(idx);
            return py::make_tuple(f.first, f.second);
          },
          py::arg("idx"))
      .def("any_fault", &JointTeleopLAN::any_fault)
      .def("ClearFault", &JointTeleopLAN::ClearFault, py::arg("timeout_sec") = 30u)
      .def(
          "digital_inputs",
          [](const JointTeleopLAN& c, uint32_t idx) {
            const auto d = c.digital_inputs(idx);
            return py::make_tuple(d.first, d.second);
          },
          py::arg("idx"))
      .def(
          "instances",
          [](const JointTeleopLAN& c, uint32_t idx) {
            return InstancesOf([&] { return c.instances(idx); });
          },
          py::arg("idx"))
      .def("__repr__", FixedRepr<JointTeleopLAN>("JointTeleopLAN"));
}

}  // namespace pyvyt
}  // namespace korvel
