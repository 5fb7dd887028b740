// The korvelvyt module: Python bindings of the teleoperation controllers.
//
// PYBIND11_MODULE provides the import sequence: it refuses an interpreter
// whose version is not the 3.8 it was compiled for ("Python version mismatch:
// module was compiled for Python 3.8, but the interpreter version is
// incompatible: ..."), attaches to pybind11's shared internals (the type
// registry korvelzum registers the robot types in), creates the module
// (single-phase initialisation) and turns a failure of the registration
// into ImportError.
//
// Registration order matters: value classes and enums come before every
// controller, whose signatures and defaults refer to them. A controller that
// is not built yet (its source absent) is simply not registered; see
// python/CMakeLists.txt, which defines KORVEL_PY_HAS_<CLASS> per binding
// source present.
#include "python/bindings.h"

PYBIND11_MODULE(korvelvyt, m) {
  namespace kp = korvel::pyvyt;
  m.doc() = "Python bindings for Korvel Vytkit (VYT)";

  kp::BindValueClasses(m);
  kp::BindEnumsAndConstants(m);
  kp::BindInterrupt(m);
#ifdef KORVEL_PY_HAS_TRANSPARENT_CARTESIAN_TELEOP_LAN
  kp::BindTransparentCartesianTeleopLAN(m);
#endif
#ifdef KORVEL_PY_HAS_TRANSPARENT_CARTESIAN_TELEOP_WAN
  kp::BindTransparentCartesianTeleopWAN(m);
#endif
#ifdef KORVEL_PY_HAS_JOINT_TELEOP_LAN
  kp::BindJointTeleopLAN(m);
#endif
#ifdef KORVEL_PY_HAS_JOINT_TELEOP_WAN
  kp::BindJointTeleopWAN(m);
#endif
#ifdef KORVEL_PY_HAS_CARTESIAN_TELEOP_LAN
  kp::BindCartesianTeleopLAN(m);
#endif
#ifdef KORVEL_PY_HAS_DEVICE_TELEOP_LAN
  kp::BindDeviceTeleopLAN(m);
#endif
#ifdef KORVEL_PY_HAS_DIAGNOSTICS
  kp::BindDiagnostics(m);
#endif
#ifdef KORVEL_PY_HAS_TEST_SEAMS
  kp::BindTestSeams(m);
#endif
}
