// Registration functions of the two Python modules: korvelvyt (pyvyt, one
// source file each, python/bind_*.cpp, called by module.cpp in the order
// listed there) and korvelzum (pyzum, python/korvelzum/, called by its
// module.cpp in the order listed here).
#pragma once

#include <pybind11/pybind11.h>

namespace korvel {
namespace pyvyt {

namespace py = pybind11;

// NetworkCfg, MotionControlCmds, AxisLock (bind_value_types.cpp).
void BindValueClasses(py::module_& m);
// Role, CoordType, GetCoordType, the constants and CoordTypeStr
// (bind_enums_and_constants.cpp).
void BindEnumsAndConstants(py::module_& m);
// Ctrl-C during Init and SyncPose (bind_interrupt.cpp).
void BindInterrupt(py::module_& m);
// Controllers, one file each (bind_<class in snake case>.cpp).
void BindTransparentCartesianTeleopLAN(py::module_& m);
void BindTransparentCartesianTeleopWAN(py::module_& m);
void BindJointTeleopLAN(py::module_& m);
void BindJointTeleopWAN(py::module_& m);
void BindCartesianTeleopLAN(py::module_& m);
void BindDeviceTeleopLAN(py::module_& m);
// Private loop diagnostics of the examples, one overload per controller class
// that has them (bind_diagnostics.cpp); registered after every controller.
void BindDiagnostics(py::module_& m);
// Private test seams of the tests (bind_test_seams.cpp), only in the tests'
// copy of the module (built with KORVELVYT_TEST_SEAMS); registered last.
void BindTestSeams(py::module_& m);

}  // namespace pyvyt

namespace pyzum {

namespace py = pybind11;

// Mode, OperationalStatus, RobotInfo, RobotStates (bind_robot_types.cpp).
void BindRobotTypes(py::module_& m);
// Robot (bind_robot.cpp).
void BindRobot(py::module_& m);

}  // namespace pyzum
}  // namespace korvel
