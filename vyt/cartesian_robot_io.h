// Reading a robot into the input record of the Cartesian and device steps.
#pragma once

#include "vyt/cartesian_law.h"
#include "zum/realtime.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// Refills `input` from the robot's newest samples (mode, operational, joint
// velocities, TCP pose and velocity, external wrench, the sample count and
// the newest sample's arrival time) through the robot client's real-time
// read: no allocation, no lock, no exception.
// `rt` keeps the whole read (for a halt's cause line).
void ReadCartesianInput(const zum::Robot& robot, zum::RtRobotStates& rt, CartesianRobotInput& input) noexcept;

}  // namespace vyt
}  // namespace korvel
