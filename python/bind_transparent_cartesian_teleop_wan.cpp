// TransparentCartesianTeleopWAN: one site of up to two transparent
// teleoperation pairs joined over a wide-area link. Every method forwards to
// exactly one operation of the controller on the caller's thread, with the
// interpreter lock held; every per-pair result concerns this site's robot.
// `role` must be a Role member and `network_cfg` a NetworkCfg (both checked by
// the controller); `max_wrench` is a fixed-size array of six values.
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/transparent_cartesian_teleop_wan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::NetworkCfg;
using korvel::vyt::Role;
using korvel::vyt::TransparentCartesianTeleopWAN;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void BindTransparentCartesianTeleopWAN(py::module_& m) {
  py::class_<TransparentCartesianTeleopWAN> cls(m, "TransparentCartesianTeleopWAN");
  RobotQueries<TransparentCartesianTeleopWAN, true>(cls)
      // The default NetworkCfg is made once, here (value-initialised: it
      // fails the controller's validation).
      .def(py::init<const Pairs&, Role, const NetworkCfg&>(),
           "Connects this site's robots of robot_pairs_sn and opens every pair's link to the other site that "
           "network_cfg describes. Give network_cfg: the default NetworkCfg() holds no address and is refused "
           "(ValueError).",
           py::arg("robot_pairs_sn"), py::arg("role"), py::arg("network_cfg") = NetworkCfg())
      .def(
          "CheckTeleopConnectionLatency",
          [](const TransparentCartesianTeleopWAN& c, uint32_t idx) {
            double latency_ms = 0.0;
            const bool connected = c.CheckTeleopConnectionLatency(idx, latency_ms);
            return py::make_tuple(connected, latency_ms);
          },
          py::arg("idx"), "Return (connected: bool, latency_ms: float)")
      .robot_states()
      .fault()
      .digital_inputs()
      .stopped()
      .instance()
      .def("engaged", &TransparentCartesianTeleopWAN::engaged, py::arg("idx"))
      .def("Init", &TransparentCartesianTeleopWAN::Init, FlagArg("limit_wrist_singular") = true)
      .def("Start", &TransparentCartesianTeleopWAN::Start)
      .def("Stop", &TransparentCartesianTeleopWAN::Stop)
      .def("InitWithIdx", &TransparentCartesianTeleopWAN::InitWithIdx, py::arg("idx"),
           FlagArg("limit_wrist_singular") = true)
      .def("StartWithIdx", &TransparentCartesianTeleopWAN::StartWithIdx, py::arg("idx"))
      .def("StopWithIdx", &TransparentCartesianTeleopWAN::StopWithIdx, py::arg("idx"))
      .def("Engage", &TransparentCartesianTeleopWAN::Engage, py::arg("idx"), FlagArg("engaged"))
      .def("SetNullSpacePosture", &TransparentCartesianTeleopWAN::SetNullSpacePosture, py::arg("idx"),
           py::arg("ref_joint_positions"))
      .def("SetMaxContactWrench", &TransparentCartesianTeleopWAN::SetMaxContactWrench, py::arg("idx"),
           py::arg("max_wrench"))
      .def("SetTeleopLatencyLimit", &TransparentCartesianTeleopWAN::SetTeleopLatencyLimit, py::arg("idx"),
           py::arg("threshold_ms") = 200.0)
      .clear_fault()
      .repr("TransparentCartesianTeleopWAN");
}

}  // namespace pyvyt
}  // namespace korvel
