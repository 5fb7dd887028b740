// Role, CoordType, GetCoordType, the kit constants and CoordTypeStr.
#include "python/conversions.h"

#include "python/bindings.h"
#include "vyt/value_types.h"

namespace korvel {
namespace pyvyt {

void BindEnumsAndConstants(py::module_& m) {
  // CoordType is exported after Role, so the module-level UNKNOWN is
  // CoordType.UNKNOWN; Role.UNKNOWN is reached through the class.
  py::enum_<vyt::Role>(m, "Role")
      .value("UNKNOWN", vyt::UNKNOWN_ROLE)
      .value("LAN_TELEOP", vyt::LAN_TELEOP)
      .value("WAN_TELEOP_LEADER", vyt::WAN_TELEOP_LEADER)
      .value("WAN_TELEOP_FOLLOWER", vyt::WAN_TELEOP_FOLLOWER)
      .export_values();
  py::enum_<vyt::CoordType>(m, "CoordType")
      .value("UNKNOWN", vyt::UNKNOWN_COORD)
      .value("TCP", vyt::TCP)
      .value("WORLD", vyt::WORLD)
      .export_values();

  m.def("GetCoordType", &vyt::GetCoordType, py::arg("str"));

  m.attr("kCartDoF") = vyt::kCartDoF;
  m.attr("kPoseSize") = vyt::kPoseSize;
  m.attr("kIOPorts") = vyt::kIOPorts;
  m.attr("kMaxWrenchFeedbackScale") = vyt::kMaxWrenchFeedbackScale;
  m.attr("kMaxRobotPairsNum") = vyt::kMaxRobotPairsNum;
  py::list names;
  for (const auto& name : vyt::CoordTypeStr) names.append(name);
  m.attr("CoordTypeStr") = names;
}

}  // namespace pyvyt
}  // namespace korvel
