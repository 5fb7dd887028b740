// JointTeleopLAN: joint-space teleoperation of robot pairs on one LAN. Every
// method forwards to exactly one operation of korvel::vyt::JointTeleopLAN on
// the caller's thread, with the interpreter lock held; lengths and values of
// the vectors are the controller's to check. Flags refuse None.
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/joint_teleop_lan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::JointTeleopLAN;

void BindJointTeleopLAN(py::module_& m) {
  // Defaults are built once, here.
  const std::vector<std::string> no_whitelist;
  const std::vector<double> no_positions;
  const std::vector<double> default_damping(7, 0.7);

  py::class_<JointTeleopLAN> cls(m, "JointTeleopLAN");
  PairQueries<JointTeleopLAN>(cls)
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
      .robot_states()
      .def("DoF", &JointTeleopLAN::DoF, py::arg("idx"))
      .fault()
      .any_fault()
      .stopped()
      .clear_fault()
      .digital_inputs()
      .instances()
      .repr("JointTeleopLAN");
}

}  // namespace pyvyt
}  // namespace korvel
