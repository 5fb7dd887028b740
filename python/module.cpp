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
// controller, whose signatures and defaults refer to them; the loop
// diagnostics come last, and in the tests' copy of the module (compiled with
// KORVELVYT_TEST_SEAMS, python/CMakeLists.txt) the test seams after them.
// The shipped module has no test seam.
#include "python/bindings.h"

PYBIND11_MODULE(korvelvyt, m) {
  namespace kp = korvel::pyvyt;
  m.doc() = "Python bindings for Korvel Vytkit (VYT)";

  kp::BindValueClasses(m);
  kp::BindEnumsAndConstants(m);
  kp::BindInterrupt(m);
  kp::BindTransparentCartesianTeleopLAN(m);
  kp::BindTransparentCartesianTeleopWAN(m);
  kp::BindJointTeleopLAN(m);
  kp::BindJointTeleopWAN(m);
  kp::BindCartesianTeleopLAN(m);
  kp::BindDeviceTeleopLAN(m);
  kp::BindDiagnostics(m);
#ifdef KORVELVYT_TEST_SEAMS
  kp::BindTestSeams(m);
#endif
}
