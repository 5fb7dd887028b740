// JointTeleopWAN: joint-space teleoperation of one local robot with a remote
// peer process across a WAN link. Every method forwards to exactly one
// operation of korvel::vyt::JointTeleopWAN on the caller's thread, with the
// interpreter lock held. The binding checks only that K_q_ratio is given
// (and that no flag is None); every other length and value is the
// controller's to check. A single robot or state shows as "-> object",
// the digital inputs as "-> List[bool]".
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/joint_teleop_wan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::JointTeleopWAN;
using korvel::vyt::NetworkCfg;

void BindJointTeleopWAN(py::module_& m) {
  // Defaults are built once, here (NetworkCfg is registered before).
  const NetworkCfg default_cfg;
  const std::vector<double> no_values;

  py::class_<JointTeleopWAN> cls(m, "JointTeleopWAN");
  RobotQueries<JointTeleopWAN, false>(cls)
      .def(py::init<const std::string&, const NetworkCfg&>(),
           "Connects robot_sn and opens the link to the peer site that network_cfg describes. Give "
           "network_cfg: the default NetworkCfg() holds no address and is refused (ValueError).",
           py::arg("robot_sn"), py::arg("network_cfg").none(false) = default_cfg)
      .def("Init", &JointTeleopWAN::Init)
      .def("SyncPose", &JointTeleopWAN::SyncPose, FlagArg("sync_with_remote"),
           py::arg("sync_positions") = no_values)
      .def("Start", &JointTeleopWAN::Start)
      .def("Stop", &JointTeleopWAN::Stop)
      .def("Activate", &JointTeleopWAN::Activate, FlagArg("activated"))
      .def("SetSoftLimit", &JointTeleopWAN::SetSoftLimit, py::arg("zone_degrees"))
      .def(
          "SetJointImpedance",
          [](JointTeleopWAN& c, const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q) {
            if (K_q_ratio.empty()) throw std::invalid_argument("K_q_ratio must be provided");
            c.SetJointImpedance(K_q_ratio, Z_q);
          },
          py::arg("K_q_ratio"), py::arg("Z_q") = no_values)
      .def(
          "SetInertiaShaping",
          [](JointTeleopWAN& c, const std::vector<std::pair<Flag, double>>& shaping) {
            c.SetInertiaShaping(ToNative(shaping));
          },
          py::arg("shaped_joint_inertia"))
      .robot_states()
      .def("DoF", &JointTeleopWAN::DoF)
      .fault()
      .def("stopped", &JointTeleopWAN::stopped)
      .def("activated", &JointTeleopWAN::activated)
      .clear_fault()
      .digital_inputs()
      .instance()
      .repr("JointTeleopWAN");
}

}  // namespace pyvyt
}  // namespace korvel
