// One cycle of korvel::vyt::DeviceTeleopLan for one robot, as free functions:
// the robot checks, the copy of the caller's command record and its
// validation. The robot's 1 ms step, the tests and the benchmarks run the
// same code. Nothing here allocates, blocks beyond the record's own mutex, or
// logs on the normal path; failures are std::runtime_error.
#pragma once

#include <cstddef>

#include "vyt/cartesian_law.h"
#include "vyt/value_types.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// A record's orientation must be a unit quaternion within this tolerance of
// its norm; a record that was never written (all zeros) is far from it.
constexpr double kQuaternionNormTolerance = 1e-3;

enum class DeviceCommandFault {
  kNone,
  kNonFinite,       // a pose, velocity or acceleration value is NaN or infinite
  kQuaternionNorm,  // the orientation is not a unit quaternion
};

// Copies the three arrays of `record` into `cmd` under the record's mutex,
// all from the same write; the wrench is set to zero.
void CopyMotionControlCmds(MotionControlCmds& record, CartesianCommand& cmd);

// Whether `cmd` may be streamed to a robot.
DeviceCommandFault CheckDeviceCommand(const CartesianCommand& cmd);

// One cycle of robot `index`: its reported mode must be
// RT_CARTESIAN_MOTION_FORCE and it must be operational; then the record is
// copied and checked. Fills `cmd` with what is to be streamed or throws
// std::runtime_error with the controller's texts.
void PrepareDeviceCommand(zum::Mode mode, bool operational, MotionControlCmds& record,
                          std::size_t index, CartesianCommand& cmd);

}  // namespace vyt
}  // namespace korvel
