// The simulated arm's joints: their state, limits and inertia, the targets of
// the joint control modes, and the joint-space laws that move them by one
// 1 ms step (hold, spring-damper, torque, non-real-time reference). The
// operator's hands enter every law through their linearised terms
// (hand_tau0, hand_k, hand_d, written before the step). Plain data;
// RobotCore's mutex guards it. RobotCore decides which law runs (mode,
// power, brake, recovery), and the Cartesian modes, plans and hooks move
// the joints through q() and dq().
#pragma once

#include <cstdint>
#include <vector>

#include "sim/command_inbox.h"

namespace korvel {
namespace sim {

class JointMotion {
 public:
  static constexpr double kStepSec = 0.001;
  static constexpr double kIdleStopSec = 0.1;  // holding stops from top speed in about this

  // Power-on: at rest at `q`; limits and inertia one value per joint.
  void Init(const std::vector<double>& q, const std::vector<double>& q_min, const std::vector<double>& q_max,
            const std::vector<double>& dq_max, const std::vector<double>& tau_max,
            const std::vector<double>& inertia);

  // State (one value per joint, external axes first).
  std::vector<double>& q() { return q_; }
  const std::vector<double>& q() const { return q_; }
  std::vector<double>& dq() { return dq_; }
  const std::vector<double>& dq() const { return dq_; }
  // Torque of the robot's own control, the external torque as published,
  // and gravity.
  std::vector<double>& tau_ctrl() { return tau_ctrl_; }
  const std::vector<double>& tau_ctrl() const { return tau_ctrl_; }
  std::vector<double>& tau_ext() { return tau_ext_; }
  const std::vector<double>& tau_ext() const { return tau_ext_; }
  std::vector<double>& tau_grav() { return tau_grav_; }
  const std::vector<double>& tau_grav() const { return tau_grav_; }
  // The operator's hands at the current state: torque, stiffness, damping.
  std::vector<double>& hand_tau0() { return hand_tau0_; }
  std::vector<double>& hand_k() { return hand_k_; }
  std::vector<double>& hand_d() { return hand_d_; }

  const std::vector<double>& q_min() const { return q_min_; }
  const std::vector<double>& q_max() const { return q_max_; }
  const std::vector<double>& dq_max() const { return dq_max_; }
  const std::vector<double>& tau_max() const { return tau_max_; }
  const std::vector<double>& inertia() const { return inertia_; }

  // The measured torque as published: gravity plus control (resized to one
  // value per joint; keeps `out`'s storage).
  void MeasuredTorque(std::vector<double>& out) const;
  // Every joint at most `velocity` fast.
  bool Stopped(double velocity) const;

  // A mode switch: the targets at the current position, no command applies.
  void ResetTargets();
  // A new command `c` in joint mode `mode`: its targets (clamped to the
  // limits but in AUTO_RECOVERY) and the torque mode's flags.
  void Apply(uint16_t mode, const MotionCommand& c);
  // The torque mode's control torque: the command's, clamped (it stays
  // applied until the next one); zero without a command.
  void SetControlTorque(const MotionCommand* c);

  // One step of the joint mode `mode` (RT_JOINT_TORQUE, RT_JOINT_IMPEDANCE,
  // RT_JOINT_POSITION, NRT_JOINT_IMPEDANCE, NRT_JOINT_POSITION,
  // AUTO_RECOVERY) with the joint impedance `k_q`, `z_q`; `clamp` false
  // lets a hold leave the limits (recovery).
  void Step(uint16_t mode, const std::vector<double>& k_q, const std::vector<double>& z_q, bool clamp);
  // The arm decelerates to rest and holds; with `keep_moving` it keeps
  // creeping back and forth above the stopped threshold instead.
  void Hold(bool keep_moving, bool clamp);

 private:
  void Spring(const std::vector<double>& target_q, const std::vector<double>& target_dq,
              const std::vector<double>& stiffness, const std::vector<double>& damping_ratio, bool with_external,
              bool feed_forward);
  void Torque();
  void NrtJoint(uint16_t mode, const std::vector<double>& k_q, const std::vector<double>& z_q, bool clamp);
  void Integrate(bool clamp_to_limits);

  std::vector<double> q_min_, q_max_, dq_max_, tau_max_;
  std::vector<double> inertia_;  // per joint, for the simple dynamics

  std::vector<double> q_, dq_, tau_ctrl_, tau_ext_, tau_grav_;
  std::vector<double> hand_tau0_, hand_k_, hand_d_;

  // Targets of the real-time joint modes.
  std::vector<double> target_q_, target_dq_, target_ddq_;
  std::vector<double> k_position_, z_position_;  // position-mode servo
  bool gravity_comp_disabled_ = false;
  bool soft_limits_enabled_ = true;
  // Non-real-time reference (moves to the target under the limits).
  std::vector<double> nrt_target_, nrt_max_vel_, nrt_max_acc_, nrt_ref_q_, nrt_ref_dq_;
  bool nrt_active_ = false;
  double never_stops_phase_ = 0.0;
};

}  // namespace sim
}  // namespace korvel
