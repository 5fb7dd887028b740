// Forward kinematics, Jacobian, gravity torques and damped-least-squares
// inverse kinematics of the simulated arm, on the URDF model of the robot
// client's model core. Covers the arm joints only (external axes carry no
// kinematics). One thread at a time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sim/sim_types.h"
#include "zum/zum_impl/kdl_model.h"

namespace korvel {
namespace sim {

class Kinematics {
 public:
  // Parses the URDF and mounts `tool` unless it is "Flange" with no mass and
  // an identity TCP. Throws std::runtime_error / std::logic_error from the
  // model on an invalid URDF or tool.
  Kinematics(const std::string& urdf, const ToolConfig& tool);

  std::size_t dof() const { return model_.dof(); }
  const std::vector<zum_impl::KdlJointLimits>& joint_limits() const { return model_.joint_limits(); }

  // Runs forward kinematics and velocity at (q, dq), dof() values each.
  void Update(const double* q, const double* dq);

  // Results of the last Update(): poses as x y z qw qx qy qz (world frame),
  // TCP twist as linear then angular velocity (world axes).
  std::array<double, 7> flange_pose() const { return PoseOf(flange_); }
  std::array<double, 7> tcp_pose() const { return PoseOf(tcp_); }
  std::array<double, 6> tcp_velocity() const;
  const Eigen::Matrix3d& tcp_rotation() const { return model_.rotation(tcp_); }
  const Eigen::Vector3d& tcp_position() const { return model_.position(tcp_); }
  // Holding torques against gravity, dof() values.
  const Eigen::VectorXd& gravity_torques();
  // Joint torques produced by a wrench (force, moment; world axes) acting at
  // the TCP: J^T w.
  void WrenchToTorques(const std::array<double, 6>& wrench_world, Eigen::VectorXd& tau);
  // The TCP's 6 x dof() Jacobian (linear rows first, world axes) at the last
  // Update().
  const Eigen::MatrixXd& TcpJacobian();
  // Diagonal of the mass matrix at the last Update().
  Eigen::VectorXd MassDiagonal();

  // Damped-least-squares steps from q (dof() values, changed in place)
  // towards the TCP target (position, unit quaternion w x y z). Each step
  // moves every joint by at most `max_step` rad. Returns the remaining
  // position error in m plus the orientation error in rad.
  double IkSteps(double* q, const Eigen::Vector3d& target_p, const Eigen::Quaterniond& target_q, int steps,
                 const double* max_step);

 private:
  std::array<double, 7> PoseOf(int link) const;

  zum_impl::KdlModel model_;
  int flange_ = 0;
  int tcp_ = 0;
  Eigen::MatrixXd jac_;
  Eigen::VectorXd g_;
  Eigen::VectorXd zero_dq_;
  Eigen::VectorXd q_scratch_;
  Eigen::MatrixXd m_;
};

// Largest joint step (rad) of one inverse-kinematics step, for MovePTP
// targets and reachability requests alike.
constexpr double kIkMaxStep = 0.1;

// Rotation vector (axis times angle, world axes) taking `current` to
// `target` the shorter way round.
Eigen::Vector3d RotationError(const Eigen::Quaterniond& target, const Eigen::Quaterniond& current);

// Whether `tool` changes nothing (no tool mounted).
bool IsBareFlange(const ToolConfig& tool);

// The movable-joint count of a URDF, or -1 when it cannot be parsed.
int UrdfJointCount(const std::string& urdf);

}  // namespace sim
}  // namespace korvel
