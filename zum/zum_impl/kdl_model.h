#pragma once

// Kinematics and dynamics of a fixed-base robot built from URDF text.
//
// The URDF is parsed with urdfdom and converted to a KDL::Tree (one segment
// per link, fixed joints kept, inertias about the centre of mass).  Next to
// the tree the model keeps its own flat body list (root first, parents
// before children, joints' children in URDF document order, "tool" last when
// a tool is mounted) and preallocated state, so that Update() and T() run
// without heap allocation, locks or I/O.
//
// Conventions of every result:
// - frames are link-to-world: T(link) maps link coordinates to world
//   coordinates;
// - Jacobians are 6 x dof(), one column per coordinate, linear velocity rows
//   (x, y, z) first, angular rows after them, both in world axes, for the
//   link frame's origin;
// - the gravity vector is the real one (0, 0, -9.81 on Earth with z up); g()
//   returns the torques that hold the arm against it;
// - the equations of motion read M(q) q'' + C(q, q') q' + g(q) = tau, with
//   c() = C q' (Coriolis and centrifugal torques).
//
// One thread at a time: queries read the state of the last Update(), the
// dynamics use preallocated scratch storage.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <kdl/tree.hpp>

#include "zum/tool_params.h"

namespace korvel {
namespace zum_impl {

/// A tool rigidly mounted on the link "flange"; it becomes the body "tool"
/// whose frame is the tool centre point (TCP).
struct KdlTool {
  /// Mass, kg.
  double mass = 0.0;
  /// Centre of mass in the tool (TCP) frame, m.
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  /// Rotational inertia about the centre of mass, in the TCP axes, kg m^2.
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();
  /// TCP frame in the flange frame, homogeneous.
  Eigen::Matrix4d tcp = Eigen::Matrix4d::Identity();

  /// From tool data as a robot reports them: CoM in the flange frame, inertia
  /// (xx, yy, zz, xy, xz, yz) about the CoM in the TCP axes, TCP pose
  /// (x, y, z, qw, qx, qy, qz) in the flange frame.  The quaternion's rotation
  /// matrix is taken as it is, without normalising the quaternion.
  static KdlTool FromParams(const korvel::zum::ToolParams& params);
};

/// Limits of a movable joint as the URDF gives them (0 where absent; a
/// continuous joint has lower = upper = 0).
struct KdlJointLimits {
  double lower = 0.0;
  double upper = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
};

class KdlModel {
 public:
  /// Index value of a link name that the model does not hold.
  static constexpr int kNoLink = -1;
  /// Name of the body a mounted tool becomes.
  static constexpr const char* kToolName = "tool";
  /// Name of the link a tool is mounted on.
  static constexpr const char* kFlangeName = "flange";

  /// Parses the URDF and builds the model at q = 0, q' = 0.
  /// Throws std::runtime_error when the text is not a valid URDF and
  /// std::logic_error for a joint type the model cannot represent
  /// (floating, planar).
  KdlModel(const std::string& urdf, const Eigen::Vector3d& gravity);
  /// Same, then MountTool(tool).
  KdlModel(const std::string& urdf, const Eigen::Vector3d& gravity, const KdlTool& tool);
  ~KdlModel();

  KdlModel(const KdlModel&) = delete;
  KdlModel& operator=(const KdlModel&) = delete;

  /// Adds the body "tool" on a fixed joint "tool_joint" below "flange" and
  /// resets the state to q = 0, q' = 0.  Throws std::runtime_error when the
  /// model has no link "flange", already has a body "tool", or the tool data
  /// are not finite or give a negative mass; the model is then unchanged.
  void MountTool(const KdlTool& tool);
  bool has_tool() const { return has_tool_; }

  /// Number of movable joints (coordinates).
  std::size_t dof() const { return dof_; }
  /// Number of bodies (links, the root and "tool" included).
  std::size_t num_links() const { return names_.size(); }
  /// Body names in body order: root first, "tool" last when mounted.
  const std::vector<std::string>& link_names() const { return names_; }
  /// Names of the movable joints in coordinate order.
  const std::vector<std::string>& joint_names() const { return joint_names_; }
  /// Limits of the movable joints in coordinate order.
  const std::vector<KdlJointLimits>& joint_limits() const { return limits_; }
  /// Body index of a link, or kNoLink.  Allocation-free.
  int link_index(const std::string& name) const;
  /// Body index of the link a movable joint (coordinate i) moves.
  int coordinate_link(std::size_t i) const;
  /// The real gravity vector given to the constructor, m/s^2.
  const Eigen::Vector3d& gravity() const { return gravity_; }
  /// The KDL tree (segments named after the links; the root segment is the
  /// root link), for KDL's own solvers.
  const KDL::Tree& tree() const { return *tree_; }
  const std::string& root_name() const { return names_.front(); }

  /// Stores joint positions (rad or m) and velocities and runs forward
  /// kinematics and velocity.  Each array holds dof() values.
  /// No allocation, no lock, no I/O.
  void Update(const double* q, const double* dq);
  /// Same, with size checks: std::invalid_argument
  /// "[korvel::zum::Model::Update] Size of input vector [positions] does not
  /// match robot DoF" (positions checked first), or [velocities].
  void Update(const std::vector<double>& q, const std::vector<double>& dq);
  void Update(const Eigen::VectorXd& q, const Eigen::VectorXd& dq);
  const Eigen::VectorXd& q() const { return q_; }
  const Eigen::VectorXd& dq() const { return dq_; }

  // Kinematics at the last Update().  A link index out of range throws
  // std::out_of_range.

  /// Pose of the link frame in the world frame, homogeneous 4 x 4.
  Eigen::Matrix4d T(int link) const;
  /// Rotation (link to world) and origin of the link frame.
  const Eigen::Matrix3d& rotation(int link) const;
  const Eigen::Vector3d& position(int link) const;
  /// Velocity of the link frame's origin and angular velocity, world axes.
  const Eigen::Vector3d& linear_velocity(int link) const;
  const Eigen::Vector3d& angular_velocity(int link) const;
  /// Jacobian of the link frame's origin, 6 x dof(), linear rows first.
  /// `out` is resized if needed (no allocation when it has the size).
  void J(int link, Eigen::MatrixXd& out) const;
  Eigen::MatrixXd J(int link) const;
  /// Time derivative of J at the current velocities.
  void dJ(int link, Eigen::MatrixXd& out) const;
  Eigen::MatrixXd dJ(int link) const;

  // Dynamics at the last Update().  `out` is resized if needed.

  /// Joint-space mass matrix.
  void M(Eigen::MatrixXd& out);
  Eigen::MatrixXd M();
  /// Coriolis matrix C(q, q') with C q' = c() and M' - 2 C skew-symmetric,
  /// from the bodies' Jacobians at their centres of mass.
  void C(Eigen::MatrixXd& out);
  Eigen::MatrixXd C();
  /// Gravity torques.
  void g(Eigen::VectorXd& out);
  Eigen::VectorXd g();
  /// Coriolis and centrifugal torques C q' (recursive Newton-Euler, no gravity).
  void c(Eigen::VectorXd& out);
  Eigen::VectorXd c();

 private:
  enum class JointKind { kFixed, kRevolute, kPrismatic };

  struct Body {
    int parent = -1;       // body index of the parent, -1 for the root
    int coord = -1;        // coordinate of the joint above, -1 if fixed
    JointKind kind = JointKind::kFixed;
    Eigen::Matrix3d R0 = Eigen::Matrix3d::Identity();  // frame in parent at q = 0
    Eigen::Vector3d p0 = Eigen::Vector3d::Zero();
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();   // unit, in the body frame
    double mass = 0.0;
    Eigen::Vector3d com = Eigen::Vector3d::Zero();     // in the body frame
    Eigen::Matrix3d Ic = Eigen::Matrix3d::Zero();      // about the CoM, body axes
  };

  struct BodyState {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    Eigen::Vector3d w = Eigen::Vector3d::Zero();  // angular velocity
    Eigen::Vector3d v = Eigen::Vector3d::Zero();  // velocity of the origin
    Eigen::Vector3d a = Eigen::Vector3d::Zero();  // joint axis, world
  };

  void Build(const std::string& urdf);
  void AllocateState();
  void CheckLink(int link) const;
  // Jacobians of body b at point `point` (world) with its velocity `point_vel`.
  void PointJacobian(int b, const Eigen::Vector3d& point, Eigen::MatrixXd& jv,
                     Eigen::MatrixXd& jw) const;
  void PointJacobianDot(int b, const Eigen::Vector3d& point, const Eigen::Vector3d& point_vel,
                        Eigen::MatrixXd& djv, Eigen::MatrixXd& djw) const;
  // f(body, state) for every joint with a coordinate on the chain from body
  // b up to the root, body b's own joint first.
  template <class F>
  void ForEachJointAbove(int b, F&& f) const;

  // A body with mass or inertia, at its centre of mass.
  struct MassiveBody {
    int index;
    const Body& body;
    const BodyState& s;
    Eigen::Vector3d rc;   // centre of mass from the body origin, world axes
    Eigen::Vector3d com;  // centre of mass, world
    Eigen::Matrix3d iw;   // inertia about the centre of mass, world axes
  };
  // f(MassiveBody) for every body with mass or inertia, in index order, with
  // jv_ and jw_ holding the body's Jacobians at its centre of mass.
  template <class F>
  void ForEachMassiveBody(F&& f);

  Eigen::Vector3d gravity_;
  std::unique_ptr<KDL::Tree> tree_;
  std::vector<Body> bodies_;
  std::vector<std::string> names_;
  std::vector<std::string> joint_names_;
  std::vector<KdlJointLimits> limits_;
  std::vector<int> coord_body_;  // coordinate -> body index
  std::size_t dof_ = 0;
  bool has_tool_ = false;

  Eigen::VectorXd q_, dq_;
  std::vector<BodyState> state_;

  // Scratch storage of the dynamics.
  Eigen::MatrixXd jv_, jw_, djv_, djw_, iw_jw_;
  std::vector<Eigen::Vector3d> acc_w_, acc_v_, force_, moment_, mc_;
  std::vector<double> msub_;
};

}  // namespace zum_impl
}  // namespace korvel
