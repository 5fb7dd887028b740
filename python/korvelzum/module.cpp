// The korvelzum module: the robot client's own Python module.
//
// It registers korvel::zum::Robot (held by std::shared_ptr) and
// korvel::zum::RobotStates (held by value) in pybind11's shared registry, so
// that korvelvyt can hand over the very robots its controllers drive and
// their state snapshots. Both modules link the one robot-client library
// (libkorvel_zum.so). Only read-only queries are bound: nothing here streams
// commands or switches modes, so a robot that a controller drives cannot be
// disturbed from Python through this module.
#include "python/bindings.h"

PYBIND11_MODULE(korvelzum, m) {
  m.doc() = "Python bindings for the Korvel robot client (read-only queries)";
  korvel::pyzum::BindRobotTypes(m);
  korvel::pyzum::BindRobot(m);
}
