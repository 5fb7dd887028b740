// Conversion helpers shared by every binding source of the korvelvyt module.
//
// Rules that hold for every class of the module (each Bind... function uses
// these helpers instead of writing its own):
//  - The interpreter lock stays held for the whole of every call: no binding
//    uses py::call_guard<py::gil_scoped_release>, no native thread of the kit
//    ever enters the interpreter.
//  - Native exceptions reach Python through pybind11's standard translation
//    (std::invalid_argument -> ValueError, std::logic_error and
//    std::runtime_error -> RuntimeError, ...); the one translator of the
//    module's own turns an interrupted wait (Ctrl-C) into KeyboardInterrupt
//    (bind_interrupt.cpp).
//  - Integers: indices, time-outs and ports are uint32_t, so that pybind11
//    refuses floats, negative and too large numbers with TypeError before any
//    native code runs.
//  - Sequences: std::vector / std::pair / std::array arguments go through
//    pybind11/stl.h (any sequence but str/bytes; fixed size for std::array).
//  - Every class has the fixed __repr__ "<korvel::vyt::NAME>" (FixedRepr).
//  - Where a native method takes a fixed-size array but the Python argument
//    is a list, CheckSize() tests the length first and raises RuntimeError
//    "<name> must have size kCartDoF|kPoseSize[ if provided]".
//  - Flags: None is not a bool. pybind11 would take None as False; every
//    bool argument is declared with FlagArg() (None fails the signature with
//    TypeError) and every bool inside a sequence, a pair or a property is a
//    Flag (same). True, False and other objects with a truth value (ints
//    included) are taken as before.
//  - Robot handles and robot states leave the module as korvelzum objects:
//    use InstanceOf / InstancesOf / RobotStatesOf / RobotStatesPairOf below,
//    which import korvelzum where needed and word the failures. A single
//    robot or state is returned as py::object, so that the signature shows
//    "-> object" (pybind11 would otherwise print the native type's name).
//
// Used by python/bind_*.cpp; include it first.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyt/detail/controller_frame.h"
#include "zum/robot.h"

namespace korvel {
namespace pyvyt {

namespace py = pybind11;

// A bool argument that refuses None (TypeError, like any argument that does
// not convert), e.g. .def("Activate", &C::Activate, py::arg("idx"),
// FlagArg("activated")), or FlagArg("in_world") = true with a default.
inline py::arg FlagArg(const char* name) {
  py::arg a(name);
  a.none(false);
  return a;
}

// A bool inside a sequence, a pair or a property setter; converts as a bool
// argument does, None excepted (see the type_caster at the end of this file).
struct Flag {
  bool value = false;
};

// (Flag, number) pairs as the native (bool, number) pairs.
inline std::vector<std::pair<bool, double>> ToNative(const std::vector<std::pair<Flag, double>>& in) {
  std::vector<std::pair<bool, double>> out;
  out.reserve(in.size());
  for (const auto& e : in) out.emplace_back(e.first.value, e.second);
  return out;
}

// The fixed representation of a class of the module, e.g.
//   cls.def("__repr__", FixedRepr<JointTeleopLAN>("JointTeleopLAN"));
// `Native` is the bound class, so that the signature shows
// "__repr__(self: korvelvyt.JointTeleopLAN) -> str" like every other method.
template <class Native>
auto FixedRepr(const char* python_class_name) {
  std::string text = std::string("<korvel::vyt::") + python_class_name + ">";
  return [text](const Native&) { return text; };
}

// Length check of a list argument that the native method takes as an array
// of `N` values; `constant` names the size ("kCartDoF", "kPoseSize").
// An optional argument that is empty by default passes when empty.
template <std::size_t N>
std::array<double, N> CheckSize(const std::vector<double>& values, const char* name,
                                const char* constant, bool optional = false) {
  std::array<double, N> out{};
  if (optional && values.empty()) return out;
  if (values.size() != N) {
    throw std::runtime_error(std::string(name) + " must have size " + constant +
                             (optional ? " if provided" : ""));
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

// --- Hand-over of robot handles and states to korvelzum ------------------
//
// korvelzum registers korvel::zum::Robot (std::shared_ptr holder) and
// korvel::zum::RobotStates (by value) in pybind11's shared registry; both
// modules link the one robot-client library, so the native types are the
// same. The helpers below take the native accessor as a callable so that
// its exceptions are caught and worded the same way everywhere.

inline void ImportKorvelzum() { py::module_::import("korvelzum"); }

// instance(): `method` is "instance" or "instances"; `get` returns the
// shared handle (or the pair of handles) and `convert` builds the Python
// result from it. Every failure becomes RuntimeError.
template <typename Get, typename Convert>
py::object HandOverRobots(const char* method, Get&& get, Convert&& convert) {
  const std::string name = std::string(method) + "()";
  try {
    ImportKorvelzum();
    return convert(get());
  } catch (py::error_already_set& e) {
    throw std::runtime_error(name + " requires korvelzum. Please install via pip install korvelzum\n" +
                             e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(name + " : " + e.what());
  } catch (...) {
    throw std::runtime_error(name + " failed due to unknown error");
  }
}

// One robot handle; an unregistered robot type yields no object and the
// call fails with pybind11's TypeError for an unconvertible return value.
template <typename Get>
py::object InstanceOf(Get&& get) {
  const char* const name = "instance()";
  std::shared_ptr<korvel::zum::Robot> robot;
  try {
    ImportKorvelzum();
    robot = get();
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string(name) +
                             " requires korvelzum. Please install via pip install korvelzum\n" +
                             e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(name) + " : " + e.what());
  } catch (...) {
    throw std::runtime_error(std::string(name) + " failed due to unknown error");
  }
  // Null (with pybind11's "Unregistered type" error set) when korvelzum's
  // robot type is not in the registry: the call then fails as above.
  return py::cast(std::move(robot));
}

// A pair of robot handles as the 2-tuple (first, second).
template <typename Get>
py::tuple InstancesOf(Get&& get) {
  py::object result = HandOverRobots("instances", std::forward<Get>(get), [](auto pair) {
    return py::object(py::make_tuple(std::move(pair.first), std::move(pair.second)));
  });
  return py::reinterpret_borrow<py::tuple>(result);
}

inline const char* RobotStatesHint() {
  return "robot_states() requires korvelzum, can be installed via pip install korvelzum\n";
}

// The controller's answer to robot_states(), before anything is converted:
// its std::invalid_argument (an index out of range) goes on as it is, the
// class's own index text as ValueError; any other failure gets the hint.
template <typename Get>
auto ControllerStates(Get&& get) -> decltype(get()) {
  try {
    return get();
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(RobotStatesHint()) + e.what());
  }
}

// One state snapshot. A state type that korvelzum has not registered (the
// module not imported) gets the hint, as for a pair.
template <typename Get>
py::object RobotStatesOf(Get&& get) {
  korvel::zum::RobotStates states = ControllerStates(std::forward<Get>(get));
  py::object result = py::cast(std::move(states));
  if (!result) {
    py::error_already_set unregistered;  // pybind11's "Unregistered type"
    throw std::runtime_error(std::string(RobotStatesHint()) + unregistered.what());
  }
  return result;
}

// A fixed array of flags (digital inputs) as a plain list: the signature
// shows "List[bool]", not the fixed size.
template <std::size_t N>
std::vector<bool> FlagList(const std::array<bool, N>& flags) {
  return std::vector<bool>(flags.begin(), flags.end());
}

// A pair of snapshots as the 2-tuple (first, second); the controller's
// failures as for one snapshot, an unregistered state type gets the hint.
template <typename Get>
py::tuple RobotStatesPairOf(Get&& get) {
  auto pair = ControllerStates(std::forward<Get>(get));
  try {
    return py::make_tuple(std::move(pair.first), std::move(pair.second));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(RobotStatesHint()) + e.what());
  }
}

}  // namespace pyvyt
}  // namespace korvel

namespace pybind11 {
namespace detail {

// korvel::pyvyt::Flag: pybind11's bool conversion without None. Shown as
// "bool" in signatures.
template <>
struct type_caster<korvel::pyvyt::Flag> {
 public:
  PYBIND11_TYPE_CASTER(korvel::pyvyt::Flag, const_name("bool"));

  bool load(handle src, bool convert) {
    if (!src || src.is_none()) return false;
    make_caster<bool> flag;
    if (!flag.load(src, convert)) return false;
    value.value = cast_op<bool>(flag);
    return true;
  }

  static handle cast(korvel::pyvyt::Flag src, return_value_policy policy, handle parent) {
    return make_caster<bool>::cast(src.value, policy, parent);
  }
};

}  // namespace detail
}  // namespace pybind11
