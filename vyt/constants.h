// Constants shared by the teleoperation controllers: the kit version of the
// start-up banner, pi, and the default joint impedance that the joint
// controllers apply when their loops start. Built at load; nothing else runs
// at start-up.
#pragma once

#include <string>
#include <vector>

#include "vyt/value_types.h"

namespace korvel {
namespace vyt {

static const std::string kKitVersion = "v1.5";

// pi, for the joint angles that the robots take in radians and the callers
// give in degrees (MoveJ targets, soft-limit zones, Euler angles).
constexpr double kPi = 3.14159265358979323846;

// Default joint impedance of the joint controllers: stiffness as a ratio of
// the robot's nominal joint stiffness, and damping ratio, seven joints.
static const std::vector<double> kDefaultJointStiffnessRatio = {0.02, 0.02, 0.02, 0.02,
                                                                0.02, 0.02, 0.02};
static const std::vector<double> kDefaultJointDampingRatio = {0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7};

}  // namespace vyt
}  // namespace korvel
