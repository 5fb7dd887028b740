// The simulated arm's joints and their joint-space laws (joint_motion.h).
// Everything here runs in the 1 ms tick and allocates nothing after Init().
#include "sim/joint_motion.h"

#include <algorithm>
#include <cmath>

#include "sim/ctrl_modes.h"

namespace korvel {
namespace sim {

using namespace modes;

namespace {

// Position-mode tracking bandwidth (rad/s): a stiff, critically damped servo.
constexpr double kPositionOmega = 2.0 * M_PI * 25.0;
constexpr double kNeverStopsSpeed = 0.05;

}  // namespace

void JointMotion::Init(const std::vector<double>& q, const std::vector<double>& q_min,
                       const std::vector<double>& q_max, const std::vector<double>& dq_max,
                       const std::vector<double>& tau_max, const std::vector<double>& inertia) {
  q_min_ = q_min;
  q_max_ = q_max;
  dq_max_ = dq_max;
  tau_max_ = tau_max;
  inertia_ = inertia;
  const auto n = q.size();
  q_ = q;
  dq_.assign(n, 0.0);
  tau_ctrl_.assign(n, 0.0);
  tau_ext_.assign(n, 0.0);
  tau_grav_.assign(n, 0.0);
  hand_tau0_.assign(n, 0.0);
  hand_k_.assign(n, 0.0);
  hand_d_.assign(n, 0.0);
  target_q_ = q_;
  target_dq_.assign(n, 0.0);
  target_ddq_.assign(n, 0.0);
  k_position_.resize(n);
  z_position_.assign(n, 1.0);
  for (size_t i = 0; i < n; ++i) k_position_[i] = inertia_[i] * kPositionOmega * kPositionOmega;
  nrt_target_ = q_;
  nrt_max_vel_.assign(n, 0.0);
  nrt_max_acc_.assign(n, 0.0);
  nrt_ref_q_ = q_;
  nrt_ref_dq_.assign(n, 0.0);
}

void JointMotion::MeasuredTorque(std::vector<double>& out) const {
  out.resize(q_.size());
  for (size_t i = 0; i < q_.size(); ++i) out[i] = tau_grav_[i] + tau_ctrl_[i];
}

bool JointMotion::Stopped(double velocity) const {
  return std::all_of(dq_.begin(), dq_.end(), [velocity](double v) { return std::fabs(v) <= velocity; });
}

void JointMotion::ResetTargets() {
  target_q_ = q_;
  std::fill(target_dq_.begin(), target_dq_.end(), 0.0);
  std::fill(target_ddq_.begin(), target_ddq_.end(), 0.0);
  std::fill(tau_ctrl_.begin(), tau_ctrl_.end(), 0.0);
  nrt_active_ = false;
  nrt_ref_q_ = q_;
  nrt_ref_dq_ = dq_;
  gravity_comp_disabled_ = false;
  soft_limits_enabled_ = true;
}

void JointMotion::Apply(uint16_t mode, const MotionCommand& c) {
  const auto n = q_.size();
  auto get = [](const std::vector<float>& v, size_t i) { return i < v.size() ? static_cast<double>(v[i]) : 0.0; };
  switch (mode) {
    case kRtTorque:  // the torque itself is applied every slot (SetControlTorque)
      gravity_comp_disabled_ = c.disable_gravity_comp;
      soft_limits_enabled_ = !c.disable_soft_limit;
      break;
    case kRtImpedance:
    case kRtPosition:
      for (size_t i = 0; i < n; ++i) {
        target_q_[i] = std::clamp(get(c.position, i), q_min_[i], q_max_[i]);
        target_dq_[i] = get(c.velocity, i);
        target_ddq_[i] = get(c.acceleration, i);
      }
      break;
    case kNrtImpedance:
    case kNrtPosition:
    case kAutoRecovery:
      if (!nrt_active_) {
        nrt_ref_q_ = q_;
        nrt_ref_dq_ = dq_;
      }
      for (size_t i = 0; i < n; ++i) {
        nrt_target_[i] = get(c.position, i);
        if (mode != kAutoRecovery) nrt_target_[i] = std::clamp(nrt_target_[i], q_min_[i], q_max_[i]);
        nrt_max_vel_[i] = std::min(get(c.max_vel, i), dq_max_[i]);
        nrt_max_acc_[i] = get(c.max_acc, i);
      }
      nrt_active_ = true;
      break;
    default:
      break;
  }
}

void JointMotion::SetControlTorque(const MotionCommand* c) {
  std::fill(tau_ctrl_.begin(), tau_ctrl_.end(), 0.0);
  if (c == nullptr) return;
  for (size_t i = 0; i < tau_ctrl_.size(); ++i) {
    tau_ctrl_[i] =
        i < c->torque.size() ? std::clamp(static_cast<double>(c->torque[i]), -tau_max_[i], tau_max_[i]) : 0.0;
  }
}

void JointMotion::Step(uint16_t mode, const std::vector<double>& k_q, const std::vector<double>& z_q, bool clamp) {
  switch (mode) {
    case kRtTorque:
      Torque();
      break;
    case kRtImpedance:
      Spring(target_q_, target_dq_, k_q, z_q, true, false);
      break;
    case kRtPosition:
      Spring(target_q_, target_dq_, k_position_, z_position_, false, true);
      break;
    case kNrtImpedance:
    case kNrtPosition:
    case kAutoRecovery:
      NrtJoint(mode, k_q, z_q, clamp);
      break;
    default:
      Hold(false, clamp);
      break;
  }
}

// The arm decelerates to rest (from top speed in about kIdleStopSec) and
// holds; with `keep_moving` (the "never stops" hook) it keeps creeping back
// and forth above the stopped threshold instead.
void JointMotion::Hold(bool keep_moving, bool clamp) {
  const double dt = kStepSec;
  if (keep_moving) {
    never_stops_phase_ += dt;
    const double sign = std::fmod(never_stops_phase_, 1.0) < 0.5 ? 1.0 : -1.0;
    for (double& v : dq_) v = sign * kNeverStopsSpeed;
    Integrate(clamp);
    return;
  }
  for (size_t i = 0; i < dq_.size(); ++i) {
    const double a = std::max(1.0, dq_max_[i] / kIdleStopSec) * dt;
    if (std::fabs(dq_[i]) <= a) {
      dq_[i] = 0.0;
    } else {
      dq_[i] -= std::copysign(a, dq_[i]);
    }
  }
  Integrate(clamp);
}

// Spring-damper towards (target_q, target_dq) with per-joint stiffness and
// damping ratio, integrated implicitly (stable for any stiffness):
//   I dq+ = I dq + dt (K (qt - q) + D dqt + tau_ext) - dt (D + dt K) dq+
// plus the operator's hands, linearised about the current state:
//   + dt (tau_h0 + d_h dq) - dt (d_h + dt k_h) dq+
// (the position modes leave out injected external torques, not the hands,
// and add the target acceleration as feed-forward).
void JointMotion::Spring(const std::vector<double>& target_q, const std::vector<double>& target_dq,
                         const std::vector<double>& stiffness, const std::vector<double>& damping_ratio,
                         bool with_external, bool feed_forward) {
  const double dt = kStepSec;
  for (size_t i = 0; i < q_.size(); ++i) {
    const double inertia = inertia_[i];
    const double k = stiffness[i];
    const double d = 2.0 * damping_ratio[i] * std::sqrt(k * inertia);
    const double ext = with_external ? tau_ext_[i] : 0.0;
    const double ff = feed_forward ? inertia * target_ddq_[i] : 0.0;
    const double hand = hand_tau0_[i] + hand_d_[i] * dq_[i];
    const double rhs = inertia * dq_[i] + dt * (k * (target_q[i] - q_[i]) + d * target_dq[i] + ext + ff + hand);
    const double dq_new = rhs / (inertia + dt * (d + hand_d_[i]) + dt * dt * (k + hand_k_[i]));
    tau_ctrl_[i] = k * (target_q[i] - q_[i] - dt * dq_new) + d * (target_dq[i] - dq_new);
    dq_[i] = dq_new;
  }
  Integrate(true);
}

void JointMotion::Torque() {
  const double dt = kStepSec;
  for (size_t i = 0; i < q_.size(); ++i) {
    const double inertia = inertia_[i];
    const double b = 5.0 * inertia;  // joint friction: velocity decays in about 0.2 s
    double tau = tau_ctrl_[i] + tau_ext_[i];
    if (gravity_comp_disabled_) tau -= tau_grav_[i];
    if (soft_limits_enabled_) {
      const double margin = 0.05;
      const double k_soft = 400.0 * inertia;
      if (q_[i] > q_max_[i] - margin) tau -= k_soft * (q_[i] - (q_max_[i] - margin));
      if (q_[i] < q_min_[i] + margin) tau -= k_soft * (q_[i] - (q_min_[i] + margin));
    }
    tau += hand_tau0_[i] + hand_d_[i] * dq_[i];
    dq_[i] = (inertia * dq_[i] + dt * tau) / (inertia + dt * (b + hand_d_[i]) + dt * dt * hand_k_[i]);
  }
  Integrate(true);
}

// Non-real-time joint motion: a reference moves towards the target under the
// command's velocity and acceleration limits (braking in time); position
// modes follow it exactly, the impedance mode through its spring.
void JointMotion::NrtJoint(uint16_t mode, const std::vector<double>& k_q, const std::vector<double>& z_q,
                           bool clamp) {
  const double dt = kStepSec;
  if (!nrt_active_) {
    Hold(false, clamp);
    return;
  }
  for (size_t i = 0; i < q_.size(); ++i) {
    const double e = nrt_target_[i] - nrt_ref_q_[i];
    const double vmax = nrt_max_vel_[i];
    const double amax = nrt_max_acc_[i];
    const double v_des = std::copysign(std::min(vmax, std::sqrt(2.0 * amax * std::fabs(e))), e);
    const double dv = std::clamp(v_des - nrt_ref_dq_[i], -amax * dt, amax * dt);
    nrt_ref_dq_[i] += dv;
    nrt_ref_q_[i] += nrt_ref_dq_[i] * dt;
    if (std::fabs(nrt_target_[i] - nrt_ref_q_[i]) < 1e-5 && std::fabs(nrt_ref_dq_[i]) < amax * dt * 2) {
      nrt_ref_q_[i] = nrt_target_[i];
      nrt_ref_dq_[i] = 0.0;
    }
  }
  if (mode == kNrtImpedance) {
    Spring(nrt_ref_q_, nrt_ref_dq_, k_q, z_q, true, false);
    return;
  }
  for (size_t i = 0; i < q_.size(); ++i) {
    dq_[i] = nrt_ref_dq_[i];
    q_[i] = nrt_ref_q_[i];
  }
  if (mode != kAutoRecovery) {
    for (size_t i = 0; i < q_.size(); ++i) {
      if (q_[i] > q_max_[i]) { q_[i] = q_max_[i]; dq_[i] = 0.0; }
      if (q_[i] < q_min_[i]) { q_[i] = q_min_[i]; dq_[i] = 0.0; }
    }
  }
}

void JointMotion::Integrate(bool clamp_to_limits) {
  const double dt = kStepSec;
  for (size_t i = 0; i < q_.size(); ++i) {
    dq_[i] = std::clamp(dq_[i], -dq_max_[i], dq_max_[i]);
    q_[i] += dq_[i] * dt;
    if (clamp_to_limits) {
      if (q_[i] > q_max_[i]) { q_[i] = q_max_[i]; dq_[i] = std::min(dq_[i], 0.0); }
      if (q_[i] < q_min_[i]) { q_[i] = q_min_[i]; dq_[i] = std::max(dq_[i], 0.0); }
    }
  }
}

}  // namespace sim
}  // namespace korvel
