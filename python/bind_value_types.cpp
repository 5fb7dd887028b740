// NetworkCfg, MotionControlCmds and AxisLock.
#include "python/conversions.h"

#include <mutex>

#include "python/bindings.h"
#include "vyt/value_types.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::AxisLock;
using korvel::vyt::CoordType;
using korvel::vyt::MotionControlCmds;
using korvel::vyt::NetworkCfg;

namespace {

std::array<bool, 3> Flags(const std::array<Flag, 3>& in) {
  return {in[0].value, in[1].value, in[2].value};
}

}  // namespace

void BindValueClasses(py::module_& m) {
  // Fields are not validated here (MotionControlCmds.write refuses NaN and
  // infinities itself); the controller that receives the record validates it
  // as a whole. is_tcp_server takes no None (a Flag).
  py::class_<NetworkCfg>(m, "NetworkCfg")
      .def(py::init<>())
      .def_property(
          "is_tcp_server", [](const NetworkCfg& c) { return c.is_tcp_server; },
          [](NetworkCfg& c, Flag server) { c.is_tcp_server = server.value; })
      .def_readwrite("public_ipv4_address", &NetworkCfg::public_ipv4_address)
      .def_readwrite("listening_port", &NetworkCfg::listening_port)
      .def_readwrite("lan_interface_whitelist", &NetworkCfg::lan_interface_whitelist)
      .def_readwrite("wan_interface_whitelist", &NetworkCfg::wan_interface_whitelist)
      .def("__repr__", FixedRepr<NetworkCfg>("NetworkCfg"));

  // Shared with the device controller's real-time task, which reads the
  // record under its mutex every cycle: copy in and out under the lock only,
  // build Python objects outside it.
  py::class_<MotionControlCmds, std::shared_ptr<MotionControlCmds>>(m, "MotionControlCmds")
      .def(py::init<>())
      .def(
          "read",
          [](MotionControlCmds& c) {
            std::array<double, vyt::kPoseSize> pose;
            std::array<double, vyt::kCartDoF> velocity, acceleration;
            {
              std::lock_guard<std::mutex> lock(c.mtx);
              pose = c.pose;
              velocity = c.velocity;
              acceleration = c.acceleration;
            }
            return py::make_tuple(pose, velocity, acceleration);
          },
          "Return tuple (pose:list, velocity:list, acceleration:list)")
      .def(
          "write",
          [](MotionControlCmds& c, const std::vector<double>& pose,
             const std::vector<double>& velocity, const std::vector<double>& acceleration) {
            const auto p = CheckSize<vyt::kPoseSize>(pose, "pose", "kPoseSize");
            const auto v = CheckSize<vyt::kCartDoF>(velocity, "velocity", "kCartDoF");
            const auto a = CheckSize<vyt::kCartDoF>(acceleration, "acceleration", "kCartDoF");
            c.write(p, v, a);  // NaN and infinities: ValueError, nothing stored
          },
          "Write pose, velocity, acceleration from lists", py::arg("pose"), py::arg("velocity"),
          py::arg("acceleration"))
      .def("zero", &MotionControlCmds::zero)
      .def("__repr__", FixedRepr<MotionControlCmds>("MotionControlCmds"));

  // coord reads as a CoordType that refers to the record's own field (and
  // keeps the record alive). A CoordType built from a number that names no
  // frame is stored as given: the controller's SetAxisLockCmd refuses it
  // (ValueError). The lock flags take three bools, not None.
  py::class_<AxisLock>(m, "AxisLock")
      .def(py::init<>())
      .def_property(
          "coord", [](AxisLock& a) -> CoordType& { return a.coord; },
          [](AxisLock& a, CoordType coord) { a.coord = coord; })
      .def_property(
          "lock_trans_axis", [](const AxisLock& a) { return a.lock_trans_axis; },
          [](AxisLock& a, const std::array<Flag, 3>& flags) { a.lock_trans_axis = Flags(flags); })
      .def_property(
          "lock_ori_axis", [](const AxisLock& a) { return a.lock_ori_axis; },
          [](AxisLock& a, const std::array<Flag, 3>& flags) { a.lock_ori_axis = Flags(flags); })
      .def("__repr__", FixedRepr<AxisLock>("AxisLock"));
}

}  // namespace pyvyt
}  // namespace korvel
