// Ctrl-C during a long call. Init and SyncPose wait for robots for seconds
// on the caller's thread, holding the interpreter lock; their waits ask,
// every few ms, whether a signal is pending (the interpreter runs its
// handler then: the default SIGINT handler raises KeyboardInterrupt). When
// it raised, the wait stops the robots and unwinds with
// korvel::vyt_client::Interrupted, which arrives here as that very error.
// A robot client being constructed looks as well (korvel::zum's own hook,
// the same check): an interrupted construction is undone and raises the
// same error.
#include <Python.h>

#include <exception>

#include "python/bindings.h"
#include "vyt_client/interrupt.h"
#include "zum/robot.h"

namespace korvel {
namespace pyvyt {

namespace {

bool SignalRaised() {
  // Only the thread that holds the interpreter lock may run the handlers.
  if (!PyGILState_Check()) return false;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

void BindInterrupt(py::module_&) {
  // One check for the process: the controllers', the robot client's and the
  // scheduler's waits all run it.
  korvel::vyt_client::SetInterruptCheck(&SignalRaised);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const korvel::vyt_client::Interrupted&) {
      // The handler's error (KeyboardInterrupt) is still set.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}

}  // namespace pyvyt
}  // namespace korvel
