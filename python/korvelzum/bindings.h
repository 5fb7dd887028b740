// Registration functions of the korvelzum module (python/korvelzum/), called
// by its module.cpp in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel {
namespace pyzum {

namespace py = pybind11;

// Mode, OperationalStatus, RobotInfo, RobotStates (bind_robot_types.cpp).
void BindRobotTypes(py::module_& m);
// Robot (bind_robot.cpp).
void BindRobot(py::module_& m);

}  // namespace pyzum
}  // namespace korvel
