// The operator's hands on the simulated robot: a spring-damper pulling
// chosen joints, or the TCP, along a scripted path (see JointHandConfig and
// CartesianHandConfig in sim_types.h).
//
// Within a step the hands enter the arm's integration linearly implicitly:
// each joint's hand torque is linearised about the current state as
//   tau_h(q + dt dq+, dq+) ~ tau0 - k dt dq+ - d (dq+ - dq)
// with k, d the diagonal of its stiffness and damping (a joint hand's own
// K and D; J^T K J and J^T D J for the TCP hand), which the joint springs
// and the torque mode fold into their implicit step. In the Cartesian modes
// the TCP hand joins the TCP body's own implicit step (cartesian.cpp). The
// reported torques and wrench are evaluated afresh at the state the step
// reached, so the published q, tcp_pose, tau_ext and force-torque readings
// describe one instant.
//
// Runs in the 1 ms tick: no allocation once the robot is built.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "sim/ctrl_modes.h"
#include "sim/robot_core.h"

namespace korvel {
namespace sim {

namespace {

constexpr double kHandDampingRatio = 0.7;

bool Finite(double v) { return std::isfinite(v); }

// One coordinate of a path at time t since its start.
void PathPoint(JointHandConfig::Path kind, double start, double end, double speed, double amplitude,
               double frequency_hz, double t, double& x, double& v) {
  switch (kind) {
    case JointHandConfig::Path::kHold:
      x = end;
      v = 0.0;
      return;
    case JointHandConfig::Path::kRamp: {
      const double dist = std::fabs(end - start);
      const double s = speed * t;
      if (s >= dist) {
        x = end;
        v = 0.0;
      } else {
        x = start + std::copysign(s, end - start);
        v = std::copysign(speed, end - start);
      }
      return;
    }
    case JointHandConfig::Path::kSine: {
      const double w = 2.0 * M_PI * frequency_hz;
      x = start + amplitude * std::sin(w * t);
      v = amplitude * w * std::cos(w * t);
      return;
    }
  }
  x = start;
  v = 0.0;
}

}  // namespace

// --- hooks ------------------------------------------------------------------------

void RobotCore::SetJointHand(int joint, const JointHandConfig& hand) {
  if (joint < 0 || joint >= dof_) {
    throw std::invalid_argument("Simulated robot: no joint " + std::to_string(joint) + " (joints are 0 to " +
                                std::to_string(dof_ - 1) + ")");
  }
  if (!Finite(hand.position) || !Finite(hand.speed) || !Finite(hand.amplitude) || !Finite(hand.frequency_hz) ||
      !Finite(hand.stiffness) || !Finite(hand.damping)) {
    throw std::invalid_argument("Simulated robot: the hand needs finite values");
  }
  if (hand.stiffness < 0.0) throw std::invalid_argument("Simulated robot: the hand's stiffness must not be negative");
  if (hand.path == JointHandConfig::Path::kRamp && !(hand.speed > 0.0)) {
    throw std::invalid_argument("Simulated robot: a ramp needs a positive speed");
  }
  if (hand.path == JointHandConfig::Path::kSine && hand.frequency_hz < 0.0) {
    throw std::invalid_argument("Simulated robot: a sine needs a frequency of at least 0");
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  const auto j = static_cast<size_t>(joint);
  JointHand& h = joint_hands_[j];
  // A new path starts where the hand is.
  double x = joints_.q()[j], v = 0.0;
  if (h.held) JointHandPathLocked(h, x, v);
  h.config = hand;
  if (hand.path == JointHandConfig::Path::kHold && hand.here) h.config.position = x;
  h.start = x;
  h.grabbed_at = now_;
  h.k = hand.stiffness;
  h.d = hand.damping >= 0.0 ? hand.damping
                            : 2.0 * kHandDampingRatio * std::sqrt(hand.stiffness * joints_.inertia()[j]);
  h.held = true;
  any_joint_hand_ = true;
  UpdateKinematicsLocked();
}

void RobotCore::ReleaseJointHand(int joint) {
  if (joint >= dof_) throw std::invalid_argument("Simulated robot: no joint " + std::to_string(joint));
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  for (size_t i = 0; i < joint_hands_.size(); ++i) {
    if (joint < 0 || static_cast<int>(i) == joint) joint_hands_[i] = JointHand();
  }
  any_joint_hand_ = std::any_of(joint_hands_.begin(), joint_hands_.end(), [](const JointHand& h) { return h.held; });
  UpdateKinematicsLocked();
}

void RobotCore::SetCartesianHand(const CartesianHandConfig& hand) {
  if (!kin_) throw std::invalid_argument("Simulated robot: this robot has no kinematics for a hand on its TCP");
  bool finite = Finite(hand.speed) && Finite(hand.frequency_hz) && Finite(hand.stiffness) && Finite(hand.damping) &&
                Finite(hand.rot_stiffness) && Finite(hand.rot_damping);
  for (size_t i = 0; i < 3; ++i) finite = finite && Finite(hand.point[i]) && Finite(hand.amplitude[i]);
  if (!finite) throw std::invalid_argument("Simulated robot: the hand needs finite values");
  if (hand.stiffness < 0.0 || hand.rot_stiffness < 0.0) {
    throw std::invalid_argument("Simulated robot: the hand's stiffness must not be negative");
  }
  if (hand.path == CartesianHandConfig::Path::kRamp && !(hand.speed > 0.0)) {
    throw std::invalid_argument("Simulated robot: a ramp needs a positive speed");
  }
  if (hand.path == CartesianHandConfig::Path::kSine && hand.frequency_hz < 0.0) {
    throw std::invalid_argument("Simulated robot: a sine needs a frequency of at least 0");
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  CartesianHand& h = cart_hand_;
  std::array<double, 3> x{{tcp_pose_[0], tcp_pose_[1], tcp_pose_[2]}};
  if (h.held) {
    double v[3];
    CartesianHandPathLocked(x.data(), v);
  } else {
    h.grab_rotation = {{tcp_pose_[3], tcp_pose_[4], tcp_pose_[5], tcp_pose_[6]}};
  }
  h.config = hand;
  if (hand.path == CartesianHandConfig::Path::kHold && hand.here) h.config.point = x;
  h.start = x;
  h.grabbed_at = now_;
  h.k = hand.stiffness;
  h.d = hand.damping >= 0.0 ? hand.damping : 2.0 * kHandDampingRatio * std::sqrt(hand.stiffness * kCartesianMass);
  h.kr = hand.rot_stiffness;
  h.dr = hand.rot_damping >= 0.0 ? hand.rot_damping
                                 : 2.0 * kHandDampingRatio * std::sqrt(hand.rot_stiffness * kCartesianInertia);
  h.held = true;
  UpdateKinematicsLocked();
}

void RobotCore::ReleaseCartesianHand() {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  cart_hand_ = CartesianHand();
  UpdateKinematicsLocked();
}

HandsSnapshot RobotCore::Hands() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  HandsSnapshot s;
  const size_t n = joint_hands_.size();
  s.joint_held.assign(n, false);
  s.joint_path.assign(n, 0.0);
  s.joint_torque.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const JointHand& h = joint_hands_[i];
    if (!h.held) continue;
    double v = 0.0;
    s.joint_held[i] = true;
    JointHandPathLocked(h, s.joint_path[i], v);
    s.joint_torque[i] = h.torque;
  }
  s.cartesian_held = cart_hand_.held;
  if (cart_hand_.held) {
    double v[3];
    CartesianHandPathLocked(s.cartesian_path.data(), v);
  }
  s.cartesian_wrench = cart_hand_.wrench;
  return s;
}

// --- paths ------------------------------------------------------------------------

void RobotCore::JointHandPathLocked(const JointHand& h, double& x, double& v) const {
  const JointHandConfig& c = h.config;
  PathPoint(c.path, h.start, c.position, c.speed, c.amplitude, c.frequency_hz, now_ - h.grabbed_at, x, v);
}

void RobotCore::CartesianHandPathLocked(double* p, double* v) const {
  const CartesianHand& h = cart_hand_;
  const CartesianHandConfig& c = h.config;
  const double t = now_ - h.grabbed_at;
  switch (c.path) {
    case CartesianHandConfig::Path::kHold:
      for (size_t i = 0; i < 3; ++i) {
        p[i] = c.point[i];
        v[i] = 0.0;
      }
      return;
    case CartesianHandConfig::Path::kRamp: {
      const Eigen::Vector3d a(h.start[0], h.start[1], h.start[2]);
      const Eigen::Vector3d e = Eigen::Vector3d(c.point[0], c.point[1], c.point[2]) - a;
      const double dist = e.norm();
      const double s = c.speed * t;
      const bool done = s >= dist || dist < 1e-12;
      for (Eigen::Index i = 0; i < 3; ++i) {
        p[i] = done ? c.point[static_cast<size_t>(i)] : a(i) + e(i) / dist * s;
        v[i] = done ? 0.0 : e(i) / dist * c.speed;
      }
      return;
    }
    case CartesianHandConfig::Path::kSine:
      for (size_t i = 0; i < 3; ++i) {
        PathPoint(JointHandConfig::Path::kSine, h.start[i], 0.0, 0.0, c.amplitude[i], c.frequency_hz, t, p[i], v[i]);
      }
      return;
  }
}

std::array<double, 6> RobotCore::CartesianHandWrenchLocked(const std::array<double, 7>& tcp_pose,
                                                           const std::array<double, 6>& tcp_velocity) const {
  std::array<double, 6> w{};
  if (!cart_hand_.held) return w;
  const CartesianHand& h = cart_hand_;
  double p[3], v[3];
  CartesianHandPathLocked(p, v);
  for (size_t i = 0; i < 3; ++i) w[i] = h.k * (p[i] - tcp_pose[i]) + h.d * (v[i] - tcp_velocity[i]);
  if (h.kr > 0.0 || h.dr > 0.0) {
    const Eigen::Quaterniond grab(h.grab_rotation[0], h.grab_rotation[1], h.grab_rotation[2], h.grab_rotation[3]);
    const Eigen::Quaterniond now =
        Eigen::Quaterniond(tcp_pose[3], tcp_pose[4], tcp_pose[5], tcp_pose[6]).normalized();
    const Eigen::Vector3d m = h.kr * RotationError(grab.normalized(), now) -
                              h.dr * Eigen::Vector3d(tcp_velocity[3], tcp_velocity[4], tcp_velocity[5]);
    for (size_t i = 0; i < 3; ++i) w[3 + i] = m(static_cast<Eigen::Index>(i));
  }
  return w;
}

// --- the step ---------------------------------------------------------------------

void RobotCore::HandTermsLocked() {
  std::vector<double>& tau0 = joints_.hand_tau0();
  std::vector<double>& k_hand = joints_.hand_k();
  std::vector<double>& d_hand = joints_.hand_d();
  std::fill(tau0.begin(), tau0.end(), 0.0);
  std::fill(k_hand.begin(), k_hand.end(), 0.0);
  std::fill(d_hand.begin(), d_hand.end(), 0.0);
  if (any_joint_hand_) {
    for (size_t i = 0; i < joint_hands_.size(); ++i) {
      const JointHand& h = joint_hands_[i];
      if (!h.held) continue;
      double x = 0.0, v = 0.0;
      JointHandPathLocked(h, x, v);
      tau0[i] = h.k * (x - joints_.q()[i]) + h.d * (v - joints_.dq()[i]);
      k_hand[i] = h.k;
      d_hand[i] = h.d;
    }
  }
  if (cart_hand_.held && kin_ && !modes::IsCartesianMode(ctrl_mode_)) {
    // The TCP hand through the arm joints: J^T w, and the diagonals of
    // J^T K J and J^T D J (K, D isotropic per axis group).
    const std::array<double, 6> w = CartesianHandWrenchLocked(tcp_pose_, tcp_velocity_);
    kin_->WrenchToTorques(w, scratch_tau_);
    const Eigen::MatrixXd& jac = kin_->TcpJacobian();
    const auto e = static_cast<size_t>(dof_e_);
    for (int i = 0; i < config_.dof_m; ++i) {
      const double lin = jac.col(i).head<3>().squaredNorm();
      const double ang = jac.col(i).tail<3>().squaredNorm();
      const size_t k = e + static_cast<size_t>(i);
      tau0[k] += scratch_tau_(i);
      k_hand[k] += cart_hand_.k * lin + cart_hand_.kr * ang;
      d_hand[k] += cart_hand_.d * lin + cart_hand_.dr * ang;
    }
  }
}

void RobotCore::UpdateHandsLocked() {
  for (size_t i = 0; i < joint_hands_.size(); ++i) {
    JointHand& h = joint_hands_[i];
    if (!h.held) continue;
    double x = 0.0, v = 0.0;
    JointHandPathLocked(h, x, v);
    h.torque = h.k * (x - joints_.q()[i]) + h.d * (v - joints_.dq()[i]);
  }
  cart_hand_.wrench = CartesianHandWrenchLocked(tcp_pose_, tcp_velocity_);
}

}  // namespace sim
}  // namespace korvel
