// Reading a robot into the input record of the Cartesian and device steps.
#pragma once

#include "vyt/cartesian_law.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// Refills `input` from the robot's newest samples (mode, operational, joint
// velocities, TCP pose and velocity, external wrench, the sample count and
// the newest sample's arrival time) through the robot client's real-time
// read: no allocation, no lock, no exception.
void ReadCartesianInput(const zum::Robot& robot, CartesianRobotInput& input) noexcept;

}  // namespace vyt
}  // namespace korvel
