#pragma once

#include <string>

#include <Eigen/Core>

namespace korvel_model_test {

/// Text of a fixture file in sim/models.
std::string ReadModel(const std::string& file_name);

/// A branched URDF with a prismatic joint: a trunk with two revolute joints,
/// then a revolute arm and a prismatic arm on a common link.
extern const char* const kBranchedUrdf;

/// Angular velocity from a finite rotation difference: vee(log(Rp Rm^T)) / dt.
Eigen::Vector3d RotationRate(const Eigen::Matrix3d& r_plus, const Eigen::Matrix3d& r_minus,
                             double dt);

}  // namespace korvel_model_test
