// Robot: a handle to a connected robot, shared with whoever created it (a
// korvelvyt controller hands its robots over). Read-only queries only.
#include <pybind11/stl.h>

#include <memory>

#include "python/bindings.h"
#include "zum/robot.h"

namespace korvel {
namespace pyzum {

using korvel::zum::Robot;

void BindRobot(py::module_& m) {
  // No constructor: robots come from the controllers that own them.
  py::class_<Robot, std::shared_ptr<Robot>>(m, "Robot")
      .def("info", &Robot::info)
      .def("states", &Robot::states)
      .def("mode", &Robot::mode)
      .def("operational_status", &Robot::operational_status)
      .def("fault", &Robot::fault)
      .def("digital_inputs", &Robot::digital_inputs)
      .def("__repr__", [](const Robot& r) {
        return "<korvel::zum::Robot " + r.info().serial_number + ">";
      });
}

}  // namespace pyzum
}  // namespace korvel
