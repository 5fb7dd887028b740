// Private test seams of the Python tests. They lengthen a safety bound, so
// they live only in the tests' copy of the module (tests/python/
// CMakeLists.txt builds it into its own folder, which the tests put first on
// PYTHONPATH); the shipped module (python/CMakeLists.txt) is built without
// this file. Their names begin with an underscore; they reach the
// controllers through their internal seam (vyt/detail/test_seam.h).
//
//   _set_stale_sample_bound_for_test(seconds)
//       Tests that run controllers end to end on a loaded host, and are not
//       about a robot that stops sending, give controllers built afterwards a
//       longer stale-sample bound (s; 0 puts back the product's 50 ms).
//   _set_stale_bound_for_test(controller, bound_ms)
//       How long a robot's state samples may stop before the controller halts
//       the robot's pair (default 50 ms), for every robot the controller
//       drives; call it before Init. Every controller class. Tests that drive
//       simulated robots on a busy host raise it: a simulator whose CPU the
//       host holds for tens of ms looks like a robot that stopped sending.
//       The WAN classes take it for the peer's messages as well (default
//       250 ms joint, 100 ms transparent). The bounds themselves are checked
//       by the controllers' own tests and the reaction benchmark
//       (bench/vyt/fault_reaction_bench.py).
//   _set_connect_wait_for_test(seconds)
//       How long the robot clients of controllers built afterwards wait for
//       a robot's first state sample before "Failed to connect" (0 puts back
//       the product's 2 s). The module starts with KORVEL_TEST_CONNECT_WAIT_S
//       when the environment has it (tests/python/CMakeLists.txt sets it for
//       every Python test): discovery of a new participant on a host crowded
//       with other tests can outlast the 2 s, as in the C++ tests' Sim.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "python/bindings.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/test_seam.h"
#include "vyt/device_teleop_lan.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt/joint_teleop_wan.h"
#include "vyt_client/fault_guards.h"
#include "zum/zum_impl/connect_wait.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_wan.h"

namespace korvel {
namespace pyvyt {

namespace {

using vyt::detail::TestSeam;

int64_t BoundNs(double bound_ms) {
  if (!(bound_ms > 0.0) || !std::isfinite(bound_ms)) {
    throw std::invalid_argument("_set_stale_bound_for_test: bound_ms must be positive and finite");
  }
  return static_cast<int64_t>(bound_ms * 1e6);
}

// The controller's settings record with its stale-sample bound (and, with
// `peer`, its peer bound) set to `ns`, through its one seam.
template <class Ctrl>
void SetBounds(Ctrl& c, int64_t ns, bool peer) {
  vyt::detail::LoopSettings settings = TestSeam<Ctrl>::Settings(c);
  settings.stale_sample_bound_ns = ns;
  if (peer) settings.peer_stall_bound_ns = ns;
  TestSeam<Ctrl>::Configure(c, settings);
}

// _set_stale_bound_for_test for a controller.
template <class Ctrl>
void DefBoundSeam(py::module_& m, const char* doc, bool peer) {
  m.def(
      "_set_stale_bound_for_test", [peer](Ctrl& c, double ms) { SetBounds(c, BoundNs(ms), peer); },
      py::arg("controller"), py::arg("bound_ms"), doc);
}

}  // namespace

void BindTestSeams(py::module_& m) {
  m.def(
      "_set_stale_sample_bound_for_test",
      [](double seconds) {
        korvel::vyt_client::SetDefaultStaleSampleBoundForTest(
            seconds > 0.0 ? static_cast<int64_t>(seconds * 1e9) : 0);
      },
      py::arg("seconds"));
  const char* doc =
      "Test seam: how long a robot's samples (WAN: and the peer's messages) may stop before the controller "
      "halts or holds (ms). Before Init.";
  DefBoundSeam<vyt::JointTeleopLAN>(m, doc, false);
  DefBoundSeam<vyt::CartesianTeleopLAN>(m, doc, false);
  DefBoundSeam<vyt::DeviceTeleopLan>(m, doc, false);
  DefBoundSeam<vyt::JointTeleopWAN>(m, doc, true);
  DefBoundSeam<vyt::TransparentCartesianTeleopLAN>(m, doc, false);
  DefBoundSeam<vyt::TransparentCartesianTeleopWAN>(m, doc, true);

  m.def(
      "_set_connect_wait_for_test", [](double seconds) { korvel::zum_impl::SetConnectWaitForTest(seconds); },
      py::arg("seconds"));
  if (const char* wait = std::getenv("KORVEL_TEST_CONNECT_WAIT_S")) {
    korvel::zum_impl::SetConnectWaitForTest(std::atof(wait));
  }
}

}  // namespace pyvyt
}  // namespace korvel
