// Reading a robot into the input record of the Cartesian and device steps.
#pragma once

#include "vyt/cartesian_law.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// Sizes the input's state vectors for a robot of `info`, once, off the
// real-time path.
void PrepareCartesianInput(const zum::RobotInfo& info, CartesianRobotInput& input);

// Refills `input` from the robot's latest sample: mode, operational and the
// states (copied into the input's existing vectors).
void ReadCartesianInput(const zum::Robot& robot, CartesianRobotInput& input);

}  // namespace vyt
}  // namespace korvel
