// The simulated robot's Cartesian modes and its scripted contact.
//
// In RT_CARTESIAN_MOTION_FORCE the streamed pose (with its velocity and
// acceleration as feed-forward) is the target; in NRT_CARTESIAN_MOTION_FORCE
// and NRT_SUPER_PRIMITIVE a reference moves from the current pose towards
// the commanded pose under the command's linear and angular velocity and
// acceleration limits, and is the target. The TCP is a rigid body of
// kCartesianMass and kCartesianInertia pulled to the target by a spring-damper
// per TCP axis (stiffness K_x, damping ratio Z_x, each axis's wrench capped by
// the max contact wrench). Along the force-controlled axes of the
// force-control frame the spring is replaced by the commanded wrench
// (expressed in that frame, the wrench the TCP exerts on its surroundings),
// with a damper, and linear axes move no faster than their velocity limit.
// The injected external wrench, the wall and the operator's hand act on the
// same body. One step:
//
//   (M + dt D + dt^2 K) v+ = M v + dt (F(x, v) + D v),   x+ = x + dt v+
//
// with F the total force at the current state and K, D its stiffness and
// damping (the linearly implicit Euler step: stable for any stiffness at
// 1 ms). The joints follow x+ by damped-least-squares steps, so the arm's
// state, the published poses and the joint velocities stay consistent.
//
// Everything here runs in the 1 ms tick: fixed-size Eigen values and
// preallocated vectors only, no allocation.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "sim/ctrl_modes.h"
#include "sim/robot_core.h"

namespace korvel {
namespace sim {

using namespace modes;

namespace {

// Damping that every impedance axis keeps, so that an axis of zero stiffness
// does not drift for ever.
constexpr double kLinearDampingFloor = 20.0;  // N s/m
constexpr double kAngularDampingFloor = 0.2;  // N m s/rad
// Damping along force-controlled axes.
constexpr double kForceAxisLinearDamping = 50.0;  // N s/m
constexpr double kForceAxisAngularDamping = 0.5;  // N m s/rad

using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

Vector3d Head(const std::array<double, 7>& a) { return Vector3d(a[0], a[1], a[2]); }
Quaterniond Rotation(const std::array<double, 7>& a) {
  Quaterniond q(a[3], a[4], a[5], a[6]);
  q.normalize();
  return q;
}
template <class T>
Vector3d Part(const std::array<T, 6>& a, size_t offset) {
  return Vector3d(a[offset], a[offset + 1], a[offset + 2]);
}

// Rotation by the rotation vector `w` (rad) applied on the world side.
Quaterniond Rotated(const Quaterniond& q, const Vector3d& w) {
  const double angle = w.norm();
  if (angle < 1e-15) return q;
  Quaterniond out = Quaterniond(Eigen::AngleAxisd(angle, w / angle)) * q;
  out.normalize();
  return out;
}

// The wall's push on a TCP at `p` moving at `v` (world frame): false when it
// does not push; otherwise its unit normal and the size of the push.
bool WallPush(const WallConfig& wall, const Vector3d& p, const Vector3d& v, Vector3d& n, double& push) {
  if (!wall.enabled) return false;
  n = Vector3d(wall.normal[0], wall.normal[1], wall.normal[2]).normalized();
  const double depth = (Vector3d(wall.point[0], wall.point[1], wall.point[2]) - p).dot(n);
  if (depth <= 0.0) return false;
  push = wall.stiffness * depth - wall.damping * v.dot(n);
  return push > 0.0;
}

// One axis group (linear or angular) of the Cartesian body.
struct AxisGroup {
  Vector3d force = Vector3d::Zero();  // total at the current state
  Matrix3d stiffness = Matrix3d::Zero();
  Matrix3d damping = Matrix3d::Zero();

  // v+ of the linearly implicit step.
  Vector3d Step(double mass, const Vector3d& v, double dt) const {
    const Matrix3d a = mass * Matrix3d::Identity() + dt * damping + dt * dt * stiffness;
    const Vector3d b = mass * v + dt * (force + damping * v);
    return a.partialPivLu().solve(b);
  }
};

// Impedance of one group in TCP axes: spring and damper per axis towards the
// target, each axis's force capped; a capped axis acts as a constant force.
void AddImpedance(const Matrix3d& r_tcp, const Vector3d& pos_error, const Vector3d& vel_error,
                  const double* stiffness, const double* damping_ratio, const double* cap, double mass,
                  double damping_floor, const Matrix3d& free_projector, AxisGroup& g) {
  const Vector3d e = r_tcp.transpose() * pos_error;
  const Vector3d de = r_tcp.transpose() * vel_error;
  Vector3d f = Vector3d::Zero();
  Vector3d k_eff = Vector3d::Zero(), d_eff = Vector3d::Zero();
  for (int i = 0; i < 3; ++i) {
    const double k = std::max(0.0, stiffness[i]);
    const double d = std::max(2.0 * damping_ratio[i] * std::sqrt(k * mass), damping_floor);
    const double fi = k * e(i) + d * de(i);
    if (std::fabs(fi) > cap[i]) {
      f(i) = std::copysign(cap[i], fi);
    } else {
      f(i) = fi;
      k_eff(i) = k;
      d_eff(i) = d;
    }
  }
  g.force += free_projector * (r_tcp * f);
  g.stiffness += free_projector * r_tcp * k_eff.asDiagonal() * r_tcp.transpose();
  g.damping += free_projector * r_tcp * d_eff.asDiagonal() * r_tcp.transpose();
}

}  // namespace

// Cartesian modes: see the top of this file.
void RobotCore::CartesianLocked() {
  const double dt = kTickSec;
  if (!kin_ || !cart_target_valid_) {
    cart_ref_valid_ = false;
    joints_.Hold(false, !safety_.in_recovery());
    return;
  }
  const ImpedanceSettings& s = settings_.impedance();
  const MotionCommand& cmd = commands_.latest();

  // Current state of the TCP (from the last kinematics update).
  const Vector3d p = Head(tcp_pose_);
  const Quaterniond r = Rotation(tcp_pose_);
  const Matrix3d r_tcp = r.toRotationMatrix();
  const Vector3d v = Part(tcp_velocity_, 0);
  const Vector3d w = Part(tcp_velocity_, 3);

  // Target pose, velocity and acceleration.
  Vector3d p_t = Head(cart_target_);
  Quaterniond r_t = Rotation(cart_target_);
  Vector3d v_t = Vector3d::Zero(), w_t = Vector3d::Zero();
  Vector3d a_t = Vector3d::Zero(), alpha_t = Vector3d::Zero();
  if (ctrl_mode_ == kRtCartesian) {
    v_t = Part(cmd.cart_velocity, 0);
    w_t = Part(cmd.cart_velocity, 3);
    a_t = Part(cmd.cart_acceleration, 0);
    alpha_t = Part(cmd.cart_acceleration, 3);
  } else {
    if (!cart_ref_valid_) {
      cart_ref_ = tcp_pose_;
      cart_ref_lin_speed_ = 0.0;
      cart_ref_ang_speed_ = 0.0;
      cart_ref_valid_ = true;
    }
    Vector3d p_ref = Head(cart_ref_);
    Quaterniond r_ref = Rotation(cart_ref_);
    // Along the straight line to the goal, braking in time.
    auto advance = [dt](double dist, double vmax, double amax, double& speed) {
      const double v_des = std::min(vmax, std::sqrt(2.0 * amax * dist));
      speed += std::clamp(v_des - speed, -amax * dt, amax * dt);
      speed = std::max(0.0, speed);
      const double step = std::min(speed * dt, dist);
      if (dist - step < 1e-9) speed = 0.0;
      return step;
    };
    const Vector3d e = p_t - p_ref;
    const double dist = e.norm();
    const double step = advance(dist, cmd.max_linear_vel, cmd.max_linear_acc, cart_ref_lin_speed_);
    if (dist > 1e-12) {
      p_ref += e / dist * step;
      v_t = e / dist * cart_ref_lin_speed_;
    }
    const Vector3d er = RotationError(r_t, r_ref);
    const double ang = er.norm();
    const double ang_step = advance(ang, cmd.max_angular_vel, cmd.max_angular_acc, cart_ref_ang_speed_);
    if (ang > 1e-12) {
      r_ref = Rotated(r_ref, er / ang * ang_step);
      w_t = er / ang * cart_ref_ang_speed_;
    }
    cart_ref_ = {{p_ref.x(), p_ref.y(), p_ref.z(), r_ref.w(), r_ref.x(), r_ref.y(), r_ref.z()}};
    p_t = p_ref;
    r_t = r_ref;
  }

  // Force-control frame and its force-controlled axes.
  const Matrix3d r_root = s.force_frame_root == "TCP" ? r_tcp : Matrix3d::Identity();
  const Matrix3d r_force = r_root * Rotation(s.force_frame_pose).toRotationMatrix();
  Vector3d sel_lin, sel_ang;
  for (int i = 0; i < 3; ++i) {
    sel_lin(i) = s.force_axes[static_cast<size_t>(i)] ? 1.0 : 0.0;
    sel_ang(i) = s.force_axes[static_cast<size_t>(3 + i)] ? 1.0 : 0.0;
  }
  const Matrix3d p_lin = r_force * sel_lin.asDiagonal() * r_force.transpose();
  const Matrix3d p_ang = r_force * sel_ang.asDiagonal() * r_force.transpose();
  const Matrix3d free_lin = Matrix3d::Identity() - p_lin;
  const Matrix3d free_ang = Matrix3d::Identity() - p_ang;

  AxisGroup lin, rot;
  AddImpedance(r_tcp, p_t - p, v_t - v, s.K_x.data(), s.Z_x.data(), s.max_wrench.data(), kCartesianMass,
               kLinearDampingFloor, free_lin, lin);
  AddImpedance(r_tcp, RotationError(r_t, r), w_t - w, s.K_x.data() + 3, s.Z_x.data() + 3,
               s.max_wrench.data() + 3, kCartesianInertia, kAngularDampingFloor, free_ang, rot);
  lin.force += free_lin * (kCartesianMass * a_t);
  rot.force += free_ang * (kCartesianInertia * alpha_t);

  // Commanded wrench along the force-controlled axes (capped like the rest).
  Vector3d f_cmd, m_cmd;
  for (int i = 0; i < 3; ++i) {
    const auto li = static_cast<size_t>(i), ai = static_cast<size_t>(3 + i);
    f_cmd(i) = sel_lin(i) * std::clamp(static_cast<double>(cmd.wrench[li]), -s.max_wrench[li], s.max_wrench[li]);
    m_cmd(i) = sel_ang(i) * std::clamp(static_cast<double>(cmd.wrench[ai]), -s.max_wrench[ai], s.max_wrench[ai]);
  }
  lin.force += r_force * f_cmd - kForceAxisLinearDamping * (p_lin * v);
  lin.damping += kForceAxisLinearDamping * p_lin;
  rot.force += r_force * m_cmd - kForceAxisAngularDamping * (p_ang * w);
  rot.damping += kForceAxisAngularDamping * p_ang;

  // What the controller itself applies at the TCP (reported as joint torque).
  const std::array<double, 6> control{{lin.force.x(), lin.force.y(), lin.force.z(), rot.force.x(), rot.force.y(),
                                       rot.force.z()}};

  // Surroundings: the injected wrench and the wall.
  lin.force += Part(ext_wrench_world_, 0);
  rot.force += Part(ext_wrench_world_, 3);
  Vector3d n;
  double push = 0.0;
  if (WallPush(wall_, p, v, n, push)) {
    lin.force += push * n;
    lin.stiffness += wall_.stiffness * n * n.transpose();
    lin.damping += wall_.damping * n * n.transpose();
  }

  // The operator's hand on the TCP (operator_hand.cpp).
  if (cart_hand_.held) {
    const std::array<double, 6> hand = CartesianHandWrenchLocked(tcp_pose_, tcp_velocity_);
    lin.force += Part(hand, 0);
    lin.stiffness += cart_hand_.k * Matrix3d::Identity();
    lin.damping += cart_hand_.d * Matrix3d::Identity();
    rot.force += Part(hand, 3);
    rot.stiffness += cart_hand_.kr * Matrix3d::Identity();
    rot.damping += cart_hand_.dr * Matrix3d::Identity();
  }

  Vector3d v_new = lin.Step(kCartesianMass, v, dt);
  const Vector3d w_new = rot.Step(kCartesianInertia, w, dt);
  // Force-controlled linear axes move no faster than their limit.
  Vector3d v_force = r_force.transpose() * v_new;
  for (int i = 0; i < 3; ++i) {
    if (sel_lin(i) > 0.0) {
      const double limit = s.max_linear_vel[static_cast<size_t>(i)];
      v_force(i) = std::clamp(v_force(i), -limit, limit);
    }
  }
  v_new = r_force * v_force;

  const Vector3d p_new = p + dt * v_new;
  const Quaterniond r_new = Rotated(r, dt * w_new);

  // The joints follow (external axes stand still).
  const auto m = static_cast<size_t>(config_.dof_m);
  const auto e = static_cast<size_t>(dof_e_);
  for (size_t i = 0; i < m; ++i) {
    ik_q_[i] = joints_.q()[e + i];
    ik_max_step_[i] = joints_.dq_max()[e + i] * dt;
  }
  kin_->IkSteps(ik_q_.data(), p_new, r_new, 3, ik_max_step_.data());
  std::vector<double>& q = joints_.q();
  std::vector<double>& dq = joints_.dq();
  for (size_t i = 0; i < m; ++i) {
    const double qi = std::clamp(ik_q_[i], joints_.q_min()[e + i], joints_.q_max()[e + i]);
    dq[e + i] = (qi - q[e + i]) / dt;
    q[e + i] = qi;
  }
  for (size_t i = 0; i < e; ++i) dq[i] = 0.0;
  kin_->WrenchToTorques(control, scratch_tau_);
  std::vector<double>& tau_ctrl = joints_.tau_ctrl();
  for (size_t i = 0; i < m; ++i) tau_ctrl[e + i] = scratch_tau_(static_cast<Eigen::Index>(i));
}

// --- contact ----------------------------------------------------------------------

void RobotCore::UpdateContactLocked() {
  contact_wrench_world_.fill(0.0);
  Vector3d n;
  double push = 0.0;
  if (!kin_ || !WallPush(wall_, Head(tcp_pose_), Part(tcp_velocity_, 0), n, push)) return;
  for (int i = 0; i < 3; ++i) contact_wrench_world_[static_cast<size_t>(i)] = push * n(i);
}

std::array<double, 6> RobotCore::TotalExternalWrenchLocked() const {
  std::array<double, 6> w = ext_wrench_world_;
  for (size_t i = 0; i < 6; ++i) w[i] += contact_wrench_world_[i];
  return w;
}

void RobotCore::SetWall(const WallConfig& wall) {
  if (wall.enabled) {
    bool finite = std::isfinite(wall.stiffness) && std::isfinite(wall.damping);
    double nn = 0.0;
    for (size_t i = 0; i < 3; ++i) {
      finite = finite && std::isfinite(wall.point[i]) && std::isfinite(wall.normal[i]);
      nn += wall.normal[i] * wall.normal[i];
    }
    if (!finite) throw std::invalid_argument("Simulated robot: the wall needs finite values");
    if (!(nn > 1e-12)) throw std::invalid_argument("Simulated robot: the wall needs a non-zero normal");
    if (wall.stiffness < 0.0 || wall.damping < 0.0) {
      throw std::invalid_argument("Simulated robot: the wall's stiffness and damping must not be negative");
    }
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  wall_ = wall;
  UpdateKinematicsLocked();
}

WallConfig RobotCore::wall() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return wall_;
}

std::array<double, 6> RobotCore::ContactWrench() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return contact_wrench_world_;
}

}  // namespace sim
}  // namespace korvel
