// TransparentCartesianTeleopLAN: transparent (force-feedback) Cartesian
// teleoperation of up to two leader/follower pairs on one LAN. Every method
// forwards to exactly one operation of the controller on the caller's thread,
// with the interpreter lock held. Three- and six-value arguments are
// fixed-size arrays, so another length fails the signature (TypeError).
// SetFollowerCartStiff has two overloads, tried in registration order (one
// float, then six values). Flags refuse None.
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/transparent_cartesian_teleop_lan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::AxisLock;
using korvel::vyt::TransparentCartesianTeleopLAN;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void BindTransparentCartesianTeleopLAN(py::module_& m) {
  // Defaults are built once, here.
  const std::vector<std::string> no_whitelist;

  py::class_<TransparentCartesianTeleopLAN> cls(m, "TransparentCartesianTeleopLAN");
  PairQueries<TransparentCartesianTeleopLAN>(cls)
      .def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
           py::arg("network_interface_whitelist") = no_whitelist)
      .robot_states()
      .digital_inputs()
      .fault()
      .any_fault()
      .stopped()
      .instances()
      .def("Init", &TransparentCartesianTeleopLAN::Init, FlagArg("limit_wrist_singular") = true)
      .def("Start", &TransparentCartesianTeleopLAN::Start)
      .def("Stop", &TransparentCartesianTeleopLAN::Stop)
      .def("InitWithIdx", &TransparentCartesianTeleopLAN::InitWithIdx, py::arg("idx"),
           FlagArg("limit_wrist_singular") = true)
      .def("StartWithIdx", &TransparentCartesianTeleopLAN::StartWithIdx, py::arg("idx"))
      .def("StopWithIdx", &TransparentCartesianTeleopLAN::StopWithIdx, py::arg("idx"))
      .def("Engage", &TransparentCartesianTeleopLAN::Engage, py::arg("idx"), FlagArg("engaged"))
      .def("SetRepulsiveForce", &TransparentCartesianTeleopLAN::SetRepulsiveForce, py::arg("idx"),
           py::arg("repulsive_force"), FlagArg("in_world") = true)
      .def("SetWrenchFeedbackScalingFactor", &TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor,
           py::arg("idx"), py::arg("factor") = 1.0)
      .def("SetAxisLockCmd", &TransparentCartesianTeleopLAN::SetAxisLockCmd, py::arg("idx"), py::arg("cmd"))
      .def("GetAxisLockState",
           py::overload_cast<uint32_t>(&TransparentCartesianTeleopLAN::GetAxisLockState, py::const_),
           py::arg("idx"))
      .def("SetLeaderNullSpacePosture", &TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture, py::arg("idx"),
           py::arg("ref_joint_positions"))
      .def("SetFollowerNullSpacePosture", &TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture,
           py::arg("idx"), py::arg("ref_joint_positions"))
      .def("SetFollowerMaxContactWrench", &TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench,
           py::arg("idx"), py::arg("max_wrench"))
      .def("SetLeaderMaxContactWrench", &TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench, py::arg("idx"),
           py::arg("max_wrench"))
      .def("SetFollowerCartStiff",
           py::overload_cast<uint32_t, double>(&TransparentCartesianTeleopLAN::SetFollowerCartStiff),
           py::arg("idx"), py::arg("stiff_scale"))
      .def("SetFollowerCartStiff",
           py::overload_cast<uint32_t, const std::array<double, korvel::vyt::kCartDoF>&>(
               &TransparentCartesianTeleopLAN::SetFollowerCartStiff),
           py::arg("idx"), py::arg("K_x"))
      .clear_fault()
      .repr("TransparentCartesianTeleopLAN");
}

}  // namespace pyvyt
}  // namespace korvel
