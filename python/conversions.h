// Conversion helpers shared by every binding source of the korvelvyt module.
//
// Rules that hold for every class of the module (each Bind... function uses
// these helpers instead of writing its own):
//  - The interpreter lock stays held for the whole of every call: no binding
//    uses py::call_guard<py::gil_scoped_release>, no native thread of the kit
//    ever enters the interpreter.
//  - Native exceptions reach Python through pybind11's standard translation
//    only (std::invalid_argument -> ValueError, std::logic_error and
//    std::runtime_error -> RuntimeError, ...); the module registers no
//    translator of its own.
//  - Integers: indices, time-outs and ports are uint32_t, so that pybind11
//    refuses floats, negative and too large numbers with TypeError before any
//    native code runs.
//  - Sequences: std::vector / std::pair / std::array arguments go through
//    pybind11/stl.h (any sequence but str/bytes; fixed size for std::array).
//  - Every class has the fixed __repr__ "<korvel::vyt::NAME>" (FixedRepr).
//  - Where a native method takes a fixed-size array but the Python argument
//    is a list, CheckSize() tests the length first and raises RuntimeError
//    "<name> must have size kCartDoF|kPoseSize[ if provided]".
//  - Robot handles and robot states leave the module as korvelzum objects:
//    use InstanceOf / InstancesOf / RobotStatesOf / RobotStatesPairOf below,
//    which import korvelzum where needed and word the failures.
//
// Used by python/bind_*.cpp; include it first.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zum/robot.h"

namespace korvel {
namespace pyvyt {

namespace py = pybind11;

// The fixed representation of a class of the module, e.g.
//   cls.def("__repr__", FixedRepr("JointTeleopLAN"));
inline auto FixedRepr(const char* python_class_name) {
  std::string text = std::string("<korvel::vyt::") + python_class_name + ">";
  return [text](py::handle) { return text; };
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
std::shared_ptr<korvel::zum::Robot> InstanceOf(Get&& get) {
  const char* const name = "instance()";
  try {
    ImportKorvelzum();
    return get();
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string(name) +
                             " requires korvelzum. Please install via pip install korvelzum\n" +
                             e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(name) + " : " + e.what());
  } catch (...) {
    throw std::runtime_error(std::string(name) + " failed due to unknown error");
  }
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

// One state snapshot: the controller's failures get the hint; an
// unregistered state type is pybind11's TypeError for the return value.
template <typename Get>
korvel::zum::RobotStates RobotStatesOf(Get&& get) {
  try {
    return get();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(RobotStatesHint()) + e.what());
  }
}

// A pair of snapshots as the 2-tuple (first, second); any failure, an
// unregistered state type included, gets the hint.
template <typename Get>
py::tuple RobotStatesPairOf(Get&& get) {
  try {
    auto pair = get();
    return py::make_tuple(std::move(pair.first), std::move(pair.second));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(RobotStatesHint()) + e.what());
  }
}

}  // namespace pyvyt
}  // namespace korvel
