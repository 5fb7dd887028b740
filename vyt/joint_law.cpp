#include "vyt/joint_law.h"

#include <cmath>

#include "vyt_client/fault_guards.h"

namespace korvel {
namespace vyt {
namespace joint_law {

void PairCommands::Resize(std::size_t n) {
  target_a.assign(n, 0.0);
  target_b.assign(n, 0.0);
  vel_a.assign(n, 0.0);
  vel_b.assign(n, 0.0);
  acc_a.assign(n, 0.0);
  acc_b.assign(n, 0.0);
  coupled = false;
}

InertiaShaping::InertiaShaping() noexcept {
  for (auto& v : value_) v.store(0.0, std::memory_order_relaxed);
}

void InertiaShaping::Set(const std::vector<std::pair<bool, double>>& entries) noexcept {
  const std::size_t n = entries.size() < kMaxJoints ? entries.size() : kMaxJoints;
  for (std::size_t j = 0; j < n; ++j) {
    // 0 stands for "off": an enabled value is never 0.
    value_[j].store(entries[j].first ? entries[j].second : 0.0, std::memory_order_release);
  }
}

void InertiaShaping::Load(PairSettings& s, std::size_t n) const noexcept {
  for (std::size_t j = 0; j < n && j < kMaxJoints; ++j) {
    const double v = value_[j].load(std::memory_order_acquire);
    s.shaping_on[j] = v > 0.0;
    s.shaping_value[j] = v > 0.0 ? v : 1.0;
  }
}

namespace {

bool Complete(const RobotInput& r, std::size_t n) {
  return n <= kMaxJoints && r.n_link_position == n && r.n_link_velocity == n &&
         r.n_torque_ext == n;
}

bool Finite(const RobotInput& r, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(r.link_position[j]) || !std::isfinite(r.link_velocity[j]) ||
        !std::isfinite(r.torque_ext[j])) {
      return false;
    }
  }
  return true;
}

// The robot holds where it is: its own position as the target, at rest.
void HoldHere(const RobotInput& r, std::vector<double>& target, std::vector<double>& vel,
              std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    target[j] = r.link_position[j];
    vel[j] = 0.0;
  }
}

int Jump(const std::vector<double>& target, const RobotInput& r, const JointLimits& lim,
         std::size_t n) {
  return korvel::vyt_client::JointTargetJump(target.data(), r.link_position.data(),
                                             lim.dq_max.data(), n);
}

// True when `target` for joint j lies beyond a step's reach of `from`.
bool JointJumps(double target, double from, const JointLimits& lim, std::size_t j) {
  return korvel::vyt_client::JointTargetJump(&target, &from, &lim.dq_max[j], 1) >= 0;
}

}  // namespace

RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n) {
  using korvel::zum::Mode;
  if (a.mode != Mode::RT_JOINT_IMPEDANCE || b.mode != Mode::RT_JOINT_IMPEDANCE) {
    return RobotCheck::kModeMismatch;
  }
  if (!a.operational || !b.operational) return RobotCheck::kNotOperational;
  if (!Complete(a, n) || !Complete(b, n)) return RobotCheck::kShortSample;
  if (!Finite(a, n) || !Finite(b, n)) return RobotCheck::kNotFinite;
  return RobotCheck::kOk;
}

StepOutcome Compute(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
                    const JointLimits& lim_b, const PairSettings& s, bool activated,
                    PairCommands& cmd) {
  StepOutcome out;
  const std::size_t n = cmd.target_a.size();
  for (std::size_t j = 0; j < n; ++j) {
    cmd.vel_a[j] = 0.0;
    cmd.vel_b[j] = 0.0;
    cmd.acc_a[j] = 0.0;
    cmd.acc_b[j] = 0.0;
  }
  if (activated) {
    const double m = s.soft_limit_margin;
    for (std::size_t j = 0; j < n; ++j) {
      const double qa = a.link_position[j];
      const double qb = b.link_position[j];
      const double dqa = a.link_velocity[j];
      const double dqb = b.link_velocity[j];
      // A follows B, held where it was last coupled while inside the soft
      // zone of its own limits (both comparisons strict).
      const bool couple_a =
          !s.soft_limit_on || (lim_a.q_min[j] + m < qa && qa < lim_a.q_max[j] - m);
      // A new target is measured from the last one streamed, or from the
      // robot itself when the pair was holding until now.
      if (out.jump_robot < 0) {
        if (couple_a && JointJumps(qb, cmd.coupled ? cmd.target_a[j] : qa, lim_a, j)) {
          out.jump_robot = 0;
          out.jump_joint = static_cast<int>(j);
          out.jump_gap = std::fabs(qb - (cmd.coupled ? cmd.target_a[j] : qa));
        } else if (JointJumps(qa, cmd.coupled ? cmd.target_b[j] : qb, lim_b, j)) {
          out.jump_robot = 1;
          out.jump_joint = static_cast<int>(j);
          out.jump_gap = std::fabs(qa - (cmd.coupled ? cmd.target_b[j] : qb));
        }
      }
      if (couple_a) {
        cmd.target_a[j] = qb;
        cmd.vel_a[j] = dqb;
      }
      // B follows A on every joint.
      cmd.target_b[j] = qa;
      cmd.vel_b[j] = dqa;
      // Written as "not within" so that a non-finite velocity trips it too.
      if (!(std::fabs(dqa) <= kVelocityGuardRatio * lim_a.dq_max[j]) ||
          !(std::fabs(dqb) <= kVelocityGuardRatio * lim_b.dq_max[j])) {
        ++out.guard_hits;
      }
    }
    cmd.coupled = true;
    if (out.jump_robot >= 0) {
      // Neither robot runs to a far target: the pair holds where it is.
      HoldHere(a, cmd.target_a, cmd.vel_a, n);
      HoldHere(b, cmd.target_b, cmd.vel_b, n);
      cmd.coupled = false;
    }
  } else {
    // Holding: a kept target that the robot is far away from is given up
    // for the robot's own position.
    if (Jump(cmd.target_a, a, lim_a, n) >= 0) {
      HoldHere(a, cmd.target_a, cmd.vel_a, n);
      cmd.coupled = false;
    }
    if (Jump(cmd.target_b, b, lim_b, n) >= 0) {
      HoldHere(b, cmd.target_b, cmd.vel_b, n);
      cmd.coupled = false;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (s.shaping_on[j]) {
      cmd.acc_a[j] = a.torque_ext[j] / s.shaping_value[j];
      cmd.acc_b[j] = b.torque_ext[j] / s.shaping_value[j];
    }
  }
  return out;
}

void PauseCoupling(PairCommands& cmd) {
  const std::size_t n = cmd.target_a.size();
  for (std::size_t j = 0; j < n; ++j) {
    cmd.vel_a[j] = 0.0;
    cmd.vel_b[j] = 0.0;
    cmd.acc_a[j] = 0.0;
    cmd.acc_b[j] = 0.0;
  }
}

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
