// The read-only queries that the controller classes expose in the same form,
// written once per family:
//  - PairQueries<C>: controllers of robot pairs (JointTeleopLAN,
//    CartesianTeleopLAN, TransparentCartesianTeleopLAN): every query takes
//    the pair index and answers for both robots as a 2-tuple
//    (leader, follower), e.g. "robot_states(self, idx: int) -> tuple".
//  - RobotQueries<C, kIndexed>: controllers that answer for one robot:
//    indexed by robot (DeviceTeleopLAN, TransparentCartesianTeleopWAN, whose
//    per-pair results concern this site's robot) or not (JointTeleopWAN).
//    A single robot or state shows as "-> object", the digital inputs as
//    "-> List[bool]".
// Each is a thin chain over the class's py::class_ that registers one query
// per call, so that every class keeps its own registration order (help()
// and the signature tests show it) and chains its other methods in between
// with def():
//
//   py::class_<JointTeleopLAN> cls(m, "JointTeleopLAN");
//   cls.def(py::init<...>(), ...).def("Init", &JointTeleopLAN::Init) ...;
//   PairQueries<JointTeleopLAN>(cls).robot_states().def("DoF", ...).fault()
//       .any_fault().clear_fault().digital_inputs().instances().repr("JointTeleopLAN");
//
// Include after python/conversions.h.
#pragma once

#include <cstdint>
#include <utility>

#include "python/conversions.h"

namespace korvel {
namespace pyvyt {

// What both families register alike. `Self` is the family (CRTP), so that
// each call returns it for the next one.
template <class C, class Self>
class QueryChain {
 public:
  explicit QueryChain(py::class_<C>& cls) : cls_(cls) {}

  // Any other method, registered in its place.
  template <class... Args>
  Self& def(Args&&... args) {
    cls_.def(std::forward<Args>(args)...);
    return self();
  }
  // any_fault() -> bool: a fault on any robot of the controller.
  Self& any_fault() { return def("any_fault", &C::any_fault); }
  // stopped(idx) -> bool.
  Self& stopped() { return def("stopped", &C::stopped, py::arg("idx")); }
  // ClearFault(timeout_sec = 30), the controller's own result.
  Self& clear_fault() { return def("ClearFault", &C::ClearFault, py::arg("timeout_sec") = 30u); }
  // The fixed representation "<korvel::vyt::NAME>".
  Self& repr(const char* python_class_name) { return def("__repr__", FixedRepr<C>(python_class_name)); }

 protected:
  py::class_<C>& cls_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Controllers of robot pairs: per pair index, a 2-tuple (leader, follower).
template <class C>
class PairQueries : public QueryChain<C, PairQueries<C>> {
  using Base = QueryChain<C, PairQueries<C>>;

 public:
  using Base::Base;
  using Base::def;

  PairQueries& robot_states() {
    return def(
        "robot_states",
        [](const C& c, uint32_t idx) { return RobotStatesPairOf([&] { return c.robot_states(idx); }); },
        py::arg("idx"));
  }
  PairQueries& fault() {
    return def(
        "fault",
        [](const C& c, uint32_t idx) {
          const auto f = c.fault(idx);
          return py::make_tuple(f.first, f.second);
        },
        py::arg("idx"));
  }
  PairQueries& digital_inputs() {
    return def(
        "digital_inputs",
        [](const C& c, uint32_t idx) {
          const auto d = c.digital_inputs(idx);
          return py::make_tuple(d.first, d.second);
        },
        py::arg("idx"));
  }
  PairQueries& instances() {
    return def(
        "instances", [](const C& c, uint32_t idx) { return InstancesOf([&] { return c.instances(idx); }); },
        py::arg("idx"));
  }
};

// Controllers that answer for one robot, by robot index (kIndexed) or for
// their only robot.
template <class C, bool kIndexed>
class RobotQueries : public QueryChain<C, RobotQueries<C, kIndexed>> {
  using Base = QueryChain<C, RobotQueries<C, kIndexed>>;

 public:
  using Base::Base;
  using Base::def;

  RobotQueries& robot_states() {
    if constexpr (kIndexed) {
      return def(
          "robot_states",
          [](const C& c, uint32_t idx) { return RobotStatesOf([&] { return c.robot_states(idx); }); },
          py::arg("idx"));
    } else {
      return def("robot_states", [](const C& c) { return RobotStatesOf([&] { return c.robot_states(); }); });
    }
  }
  RobotQueries& fault() {
    if constexpr (kIndexed) {
      return def("fault", &C::fault, py::arg("idx"));
    } else {
      return def("fault", &C::fault);
    }
  }
  RobotQueries& digital_inputs() {
    if constexpr (kIndexed) {
      return def(
          "digital_inputs", [](const C& c, uint32_t idx) { return FlagList(c.digital_inputs(idx)); },
          py::arg("idx"));
    } else {
      return def("digital_inputs", [](const C& c) { return FlagList(c.digital_inputs()); });
    }
  }
  RobotQueries& instance() {
    if constexpr (kIndexed) {
      return def(
          "instance", [](const C& c, uint32_t idx) { return InstanceOf([&] { return c.instance(idx); }); },
          py::arg("idx"));
    } else {
      return def("instance", [](const C& c) { return InstanceOf([&] { return c.instance(); }); });
    }
  }
};

}  // namespace pyvyt
}  // namespace korvel
