// Mode, OperationalStatus, RobotInfo and RobotStates: value types of the
// robot client, read-only in Python.
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "zum/robot.h"

namespace korvel {
namespace pyzum {

// Registers the two enums first and then the two record classes, each with its fields and a
// fixed-form text. It has to run before BindRobot: pybind11 writes a method's signature when the
// method is defined, so info(), states() and mode() would otherwise show native type names in
// place of the Python classes. Neither record class gets an init, so Python code can only receive
// these objects, not construct them. RobotStatesOf in the korvelvyt module also depends on the
// RobotStates registration made here; without it the cast yields null and the caller gets the
// RuntimeError with the install hint.
void BindRobotTypes(py::module_& m) {
  using zum::Mode;
  using zum::OperationalStatus;
  using zum::RobotInfo;
  using zum::RobotStates;

  // The names and values of the robot client's own list of modes.
  py::enum_<Mode> mode(m, "Mode");
// Turns one list entry into one registration: #name makes the Python name from the enumerator's
// own spelling, so the two cannot differ. The number is accepted but not used, since the value
// comes from Mode::name. The body refers to the local variable mode, which must keep that name.
#define KORVEL_PY_MODE_VALUE(name, number) mode.value(#name, Mode::name);
  // Each entry expands to a complete statement, so no semicolon follows. A mode added to the list
  // appears in Python without an edit here, whereas OperationalStatus below needs a new line for
  // each new value.
  KORVEL_ZUM_CTRL_MODES(KORVEL_PY_MODE_VALUE)
#undef KORVEL_PY_MODE_VALUE

  py::enum_<OperationalStatus>(m, "OperationalStatus")
      .value("UNKNOWN", OperationalStatus::UNKNOWN)
      .value("READY", OperationalStatus::READY)
      .value("STARTUP", OperationalStatus::STARTUP)
      .value("ESTOP_NOT_RELEASED", OperationalStatus::ESTOP_NOT_RELEASED)
      .value("NOT_ENABLED", OperationalStatus::NOT_ENABLED)
      .value("RELEASING_BRAKE", OperationalStatus::RELEASING_BRAKE)
      .value("FAULT", OperationalStatus::FAULT)
      .value("CAT_0_STOPPED", OperationalStatus::CAT_0_STOPPED)
      .value("REDUCED", OperationalStatus::REDUCED)
      .value("RECOVERY", OperationalStatus::RECOVERY)
      .value("MANUAL_MODE", OperationalStatus::MANUAL_MODE)
      .value("AUTO_MODE", OperationalStatus::AUTO_MODE);

  // Read-only fields: each read returns a new list (or value).
  py::class_<RobotInfo>(m, "RobotInfo")
      .def_readonly("serial_number", &RobotInfo::serial_number)
      .def_readonly("software_version", &RobotInfo::software_version)
      .def_readonly("model_name", &RobotInfo::model_name)
      .def_readonly("DoF_e", &RobotInfo::DoF_e)
      .def_readonly("DoF_m", &RobotInfo::DoF_m)
      .def_readonly("DoF", &RobotInfo::DoF)
      .def_readonly("K_x_nom", &RobotInfo::K_x_nom)
      .def_readonly("K_q_nom", &RobotInfo::K_q_nom)
      .def_readonly("q_min", &RobotInfo::q_min)
      .def_readonly("q_max", &RobotInfo::q_max)
      .def_readonly("dq_max", &RobotInfo::dq_max)
      .def_readonly("tau_max", &RobotInfo::tau_max)
      .def_readonly("has_FT_sensor", &RobotInfo::has_FT_sensor)
      .def("__repr__", [](const RobotInfo& i) {
        // A serial number of A-1 gives "<korvel::zum::RobotInfo A-1>"; an empty one leaves the
        // space before the closing bracket.
        return "<korvel::zum::RobotInfo " + i.serial_number + ">";
      });

  // A snapshot owned by the Python object: later cycles of the robot never
  // change it.
  py::class_<RobotStates>(m, "RobotStates")
      .def_readonly("server_time", &RobotStates::server_time)
      .def_readonly("link_position", &RobotStates::link_position)
      .def_readonly("motor_position", &RobotStates::motor_position)
      .def_readonly("link_velocity", &RobotStates::link_velocity)
      .def_readonly("motor_velocity", &RobotStates::motor_velocity)
      .def_readonly("torque", &RobotStates::torque)
      .def_readonly("torque_des", &RobotStates::torque_des)
      .def_readonly("torque_dot", &RobotStates::torque_dot)
      .def_readonly("torque_ext", &RobotStates::torque_ext)
      .def_readonly("torque_interact", &RobotStates::torque_interact)
      .def_readonly("temperature", &RobotStates::temperature)
      .def_readonly("tcp_pose", &RobotStates::tcp_pose)
      .def_readonly("tcp_velocity", &RobotStates::tcp_velocity)
      .def_readonly("flange_pose", &RobotStates::flange_pose)
      .def_readonly("ft_sensor_raw", &RobotStates::ft_sensor_raw)
      .def_readonly("ext_wrench_in_tcp", &RobotStates::ext_wrench_in_tcp)
      .def_readonly("ext_wrench_in_world", &RobotStates::ext_wrench_in_world)
      .def_readonly("ext_wrench_in_tcp_raw", &RobotStates::ext_wrench_in_tcp_raw)
      .def_readonly("ext_wrench_in_world_raw", &RobotStates::ext_wrench_in_world_raw)
      .def("__repr__", [](const RobotStates&) { return std::string("<korvel::zum::RobotStates>"); });
}

}  // namespace pyzum
}  // namespace korvel
