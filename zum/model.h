// The kinematic and dynamic model of one connected robot.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace korvel {
namespace zum_impl {
class KdlModelSource;
class KdlModelAccess;
}  // namespace zum_impl

namespace zum {

class Robot;

// Kinematics and dynamics of one robot, built from the URDF description and
// the mounted tool that it fetches from the robot.  Results are for the joint
// state given by the last Update():
// - T: pose of a link frame in the world (base) frame, homogeneous 4 x 4;
// - J, dJ: 6 x DoF Jacobian of a link frame's origin and its time derivative,
//   linear rows (x, y, z) first, then angular rows, world axes;
// - M, C, g, c: mass matrix, Coriolis matrix, gravity torques (those that
//   hold the arm against the gravity vector given to the constructor) and
//   Coriolis/centrifugal torques C q'.
// The links are the URDF links plus "tool" when a tool other than "Flange" is
// mounted (its frame is the tool centre point).
//
// One thread at a time; the Robot must outlive the Model.  Update() and T()
// allocate nothing, take no lock and do no I/O.
class Model {
 public:
  // Builds the model of a connected robot with the real gravity vector
  // (e.g. 0, 0, -9.81) and runs Reload().
  Model(const Robot& robot, const Eigen::Vector3d& gravity);
  virtual ~Model();

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Pulls URDF and tool from the robot and rebuilds the model at q = 0.
  // On failure the previous model stays as it was.
  void Reload();

  // Stores joint positions (rad) and velocities (rad/s), DoF values each, and
  // runs forward kinematics and velocity.
  void Update(const std::vector<double>& positions, const std::vector<double>& velocities);

  Eigen::MatrixXd M();
  Eigen::MatrixXd C();
  Eigen::VectorXd g();
  Eigen::VectorXd c();
  Eigen::MatrixXd J(const std::string& link_name);
  Eigen::MatrixXd dJ(const std::string& link_name);
  Eigen::Matrix4d T(const std::string& link_name);
  std::vector<std::string> link_names() const;

  // Asks the robot whether `pose` (x, y, z, qw, qx, qy, qz) is reachable from
  // the seed positions; returns (reachable, joint positions it reports).
  std::pair<bool, std::vector<double>> reachable(const std::array<double, 7>& pose,
                                                 const std::vector<double>& seed_positions,
                                                 bool query_flag) const;

  // Translational and rotational manipulability scores (0 to 100) of the
  // configuration the robot is in.
  std::pair<double, double> configuration_score() const;

  // Writes the robot's joint origins into the template URDF file in place.
  void SyncURDF(const std::string& template_urdf_path);

  class Impl;

 private:
  friend class korvel::zum_impl::KdlModelAccess;
  Model(std::shared_ptr<korvel::zum_impl::KdlModelSource> source, const Eigen::Vector3d& gravity);
  static std::shared_ptr<korvel::zum_impl::KdlModelSource> SourceOf(const Robot& robot);

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace zum
}  // namespace korvel
