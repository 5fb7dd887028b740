#include "vyt/joint_law.h"

#include <cmath>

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
}

namespace {
bool Complete(const RobotInput& r, std::size_t n) {
  return n <= kMaxJoints && r.n_link_position == n && r.n_link_velocity == n &&
         r.n_torque_ext == n;
}
}  // namespace

RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n) {
  using korvel::zum::Mode;
  if (a.mode != Mode::RT_JOINT_IMPEDANCE || b.mode != Mode::RT_JOINT_IMPEDANCE) {
    return RobotCheck::kModeMismatch;
  }
  if (!a.operational || !b.operational) return RobotCheck::kNotOperational;
  if (!Complete(a, n) || !Complete(b, n)) return RobotCheck::kShortSample;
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
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (s.shaping_on[j]) {
      cmd.acc_a[j] = a.torque_ext[j] / s.shaping_value[j];
      cmd.acc_b[j] = b.torque_ext[j] / s.shaping_value[j];
    }
  }
  return out;
}

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
